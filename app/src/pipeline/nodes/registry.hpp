#pragma once
// The catalogue of node kinds a processing graph may bind, and the registry built from it.
#include <expected>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "pipeline/graph/node.hpp"
#include "pipeline/graph/spec.hpp"

namespace pipeline::nodes {

// The 22 registered client node kinds, in registration order.
const std::vector<pipeline::graph::NodeDefinition>& definitions();
// The registered kind of a node type; throws InternalError for a type that is not registered.
const pipeline::graph::NodeDefinition& definition(std::string_view node_type);

// A new registry of every kind; "Duplicate client node registration: {type}" on a repeat.
std::expected<pipeline::graph::NodeRegistry, common::Error> registry();

}  // namespace pipeline::nodes
