// dec/to_python: conversion of a decoded value tree into Python objects.
#pragma once

#include <cstddef>

#include "dec/model.hpp"
#include "utils/py.hpp"

namespace zorbel::dec {

/// The Python object for node `root` of `tree` (with its subtree). Datetimes are built with
/// `datetime.fromtimestamp`, sets and dicts element by element, so Python's rules resolve
/// duplicates. On failure every object built so far is released and Python's exception is
/// returned unchanged. Deep trees fail with RecursionError rather than exhaust the stack.
Result<PyRef> into_pyobject(const ParsedData& tree, size_t root);

}  // namespace zorbel::dec
