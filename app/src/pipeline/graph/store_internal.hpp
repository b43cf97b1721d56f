#pragma once
// Helpers shared by the run-store sources (not part of the engine's interface).
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.hpp"
#include "common/sqlite/sqlite.hpp"

namespace pipeline::graph::internal {

inline constexpr std::string_view kCheckpointUpsert =
    "insert into node_checkpoints(graph_run_id,node_id,shard_key,checkpoint_json,updated_at) "
    "values (?1,?2,?3,?4,?5) "
    "on conflict(graph_run_id,node_id,shard_key) do update set "
    "checkpoint_json=excluded.checkpoint_json,updated_at=excluded.updated_at";

// Compact text with the members of every object sorted.
std::string compact_sorted(const nlohmann::ordered_json& value);

std::expected<void, common::Error> upsert_checkpoint(common::sqlite::Connection& db, std::string_view run_id,
                                                     std::string_view node_id, std::string_view shard_key,
                                                     const nlohmann::ordered_json& checkpoint, std::string_view at);

// The artifact rows query (input artifacts and upstream hashes share its join and order).
std::string artifact_rows_query(std::string_view columns);

}  // namespace pipeline::graph::internal
