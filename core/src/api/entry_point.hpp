#pragma once
// The shell around every logged entry point: clear the last error, log "enter", run the
// operation, log the exit, and turn an escaped exception into KT_ERR_EXCEPTION (standard
// exception) or KT_ERR_UNKNOWN_EXCEPTION (anything else).
#include <cstdint>
#include <exception>

#include "kestrova_core.h"
#include "path_io.hpp"

namespace kestrova::internal {

template <class Operation>
int32_t guarded_entry(const char* operation, Operation&& run) {
  clear_last_native_error();
  try {
    log_native_event(operation, "enter");
    int32_t code = run();
    log_native_exit(operation, code);
    return code;
  } catch (const std::exception& error) {
    report_native_failure(operation, error.what());
    log_native_exit(operation, KT_ERR_EXCEPTION);
    return KT_ERR_EXCEPTION;
  } catch (...) {
    report_native_failure(operation, "unknown exception");
    log_native_exit(operation, KT_ERR_UNKNOWN_EXCEPTION);
    return KT_ERR_UNKNOWN_EXCEPTION;
  }
}

}  // namespace kestrova::internal
