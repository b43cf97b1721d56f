#pragma once
// The job threads of the pipeline queue and the local run of one project they share.
//
// A job thread binds itself to its task, registers the task's cancel word, holds the queue's
// slot, takes the media work lock (not in the cloud modes), checks the local AI services
// (analysis jobs in local-AI modes), runs the analysis through the injected analyser and turns
// the outcome into the task's final record, its "task-progress" events and its reports. An
// exception anywhere in the run becomes "Task thread exited unexpectedly: <what>".
//
//   // dispatch (task_queue_front.cpp), after the task entered the running set:
//   services->start_thread([=] { project::commands::run_task_thread(services, std::move(job)); });
//
// The final record is visible before the slot is released, so the next job starts only
// after the failure or completion of this one.
#include <exception>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "project/pipeline_queue.hpp"
#include "project/task_services.hpp"
#include "runtime/task_cancel.hpp"

namespace project {

inline constexpr std::string_view kThreadExited = "Task thread exited unexpectedly: ";

// The three job threads' bodies (called on the new thread).
void run_task_thread(const std::shared_ptr<TaskServices>& services, project::PipelineJob job);
void run_reanalyze_thread(const std::shared_ptr<TaskServices>& services, project::PipelineJob job);
void run_copy_thread(const std::shared_ptr<TaskServices>& services, project::PipelineJob job);

// The local run of one project: source check, starting stage, profanity list, analysis and
// the completed record. "cancelled" (kind cancelled) when the task was cancelled.
std::expected<void, common::Error> run_local_task(const std::shared_ptr<TaskServices>& services,
                                                  const state::AppConfig& config, const state::ClipTask& task,
                                                  const std::filesystem::path& work_dir, bool reanalyze);

// The text of a caught exception ("unknown panic" for anything that is not a std::exception
// or a string).
std::string panic_payload_message(const std::exception_ptr& payload);

}  // namespace project
