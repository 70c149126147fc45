// dec/to_python: conversion of a decoded value tree into Python objects.
#pragma once

#include <cstddef>

#include "dec/model.hpp"
#include "options/options.hpp"
#include "utils/py.hpp"
#include "utils/pyapi.hpp"

namespace zorbel::dec {

/// True for the kinds made without the converter's tables: all but containers and datetimes.
constexpr bool is_plain_scalar(ParsedData::Kind kind) noexcept { return kind < ParsedData::DateTimeNaive; }

/// `into_pyobject` for a plain scalar: it needs none of the converter's tables.
Result<PyRef> lone_scalar_into_pyobject(const ParsedData& tree, size_t root);
/// `into_pyobject` for any other value.
Result<PyRef> tree_into_pyobject(ParsedData& tree, size_t root, const DecodeOptions& caches, StateOf state);

/// The Python object for node `root` of `tree` (with its subtree). Datetimes are made as
/// `datetime.fromtimestamp` makes them, sets and dicts element by element, so Python's rules
/// resolve duplicates. On failure every object built so far is released and Python's
/// exception is returned unchanged. The tree is used up: the memory of the nodes converted
/// goes back to the system as conversion moves on. Datetimes and zones are made with the
/// objects of `state`.
inline Result<PyRef> into_pyobject(ParsedData& tree, size_t root, const DecodeOptions& caches, StateOf state) {
    // Chosen inline, so that a lone scalar pays for neither the converter's frame nor a
    // further call.
    if (is_plain_scalar(tree.kind(root))) return lone_scalar_into_pyobject(tree, root);
    return tree_into_pyobject(tree, root, caches, state);
}

}  // namespace zorbel::dec
