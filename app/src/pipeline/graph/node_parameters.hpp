#pragma once
// Decoding a binding's parameters into a node kind's parameters record. Include from node
// kinds' .cpp files only (it brings in the JSON library).
#include "common/error.hpp"
#include "common/json/json_record.hpp"
#include "pipeline/graph/node.hpp"

namespace pipeline::graph {

template <class P>
std::expected<P, common::Error> NodeExecutionContext::parameters_as() const {
  auto decoded = common::json::read_value<P>(parameters.get());
  if (!decoded)
    return std::unexpected(common::Error::failed("Invalid parameters for pipeline node " + node_id + " (" + node_type +
                                                 "): " + decoded.error().message));
  return std::move(*decoded);
}

}  // namespace pipeline::graph
