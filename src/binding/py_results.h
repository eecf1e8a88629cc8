// The Python classes that carry copied results: QueryResult, MemoryStats
// and DrawerStats.  None can be called from Python; the methods that
// return them create them.
#pragma once

#include "binding/wrapper.h"
#include "core/drawer_stats.h"
#include "core/memory_stats.h"
#include "core/query_result.h"

namespace quarnel_py {

struct PyQueryResult : Wrapper<quarnel_core::QueryResult> {
  static constexpr const char* kName = "QueryResult";
  static PyTypeObject* type();
};

struct PyMemoryStats : Wrapper<quarnel_core::MemoryStats> {
  static constexpr const char* kName = "MemoryStats";
  static PyTypeObject* type();
};

struct PyDrawerStats : Wrapper<quarnel_core::DrawerStats> {
  static constexpr const char* kName = "DrawerStats";
  static PyTypeObject* type();
};

template <>
struct WrapperOf<quarnel_core::QueryResult> {
  using type = PyQueryResult;
};
template <>
struct WrapperOf<quarnel_core::MemoryStats> {
  using type = PyMemoryStats;
};
template <>
struct WrapperOf<quarnel_core::DrawerStats> {
  using type = PyDrawerStats;
};

}  // namespace quarnel_py
