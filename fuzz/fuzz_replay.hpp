#pragma once
// The fuzz targets linked into the test build: each target's entry function under its name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct FuzzTarget {
  std::string name;
  int (*run)(const uint8_t* data, size_t size);
};

const std::vector<FuzzTarget>& fuzz_targets();
