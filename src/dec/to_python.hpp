// dec/to_python: conversion of a decoded value tree into Python objects.
#pragma once

#include <cstddef>

#include "dec/model.hpp"
#include "utils/py.hpp"

namespace zorbel::dec {

/// The Python object for node `root` of `tree` (with its subtree). Datetimes are made as
/// `datetime.fromtimestamp` makes them, sets and dicts element by element, so Python's rules
/// resolve duplicates. On failure every object built so far is released and Python's
/// exception is returned unchanged. The tree is used up: the memory of the nodes converted
/// goes back to the system as conversion moves on.
Result<PyRef> into_pyobject(ParsedData& tree, size_t root);

}  // namespace zorbel::dec
