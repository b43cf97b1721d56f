#pragma once
// What the program knows of the separate update helper at start-up.
namespace update_helper {

// True when the helper is installing a prepared version (the marker "installing" exists in
// the data directory's "updater" folder and the helper holds "update.lock") and the marker
// "relaunch-after-install" has been written so that it starts the application afterwards;
// start-up must then stop. False whenever that cannot be told.
bool defer_startup_for_active_update();

}  // namespace update_helper
