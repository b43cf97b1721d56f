/*
 * Holds the whole page as one string, with styles and script inline, so it needs no other file
 * when run_update_window loads it. The script keeps nothing from one record to the next: each call
 * sets the title, message, bar, badge, notes and buttons anew, so a repeated record changes
 * nothing and a skipped one leaves no trace. Clicks go out through window.ipc, which is defined
 * here, unless it already exists, as a forwarder to the WebKit message handler named "ipc" that
 * ui.cpp registers. The states that show a button are the ones on_message accepts for its message,
 * so the two must change together.
 */
#pragma once
// The update window's page: the run's state record comes in through
// window.__kestrovaUpdate(record); "Try again" and "Restart and install" post "retry" and
// "install" through window.ipc.postMessage.
#include <string_view>

namespace update_helper {

inline constexpr std::string_view kUpdatePage = R"PAGE(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Kestrova Software Update</title>
<style>
body{margin:0;background:#f5f7f5;font-family:Inter,"Segoe UI",-apple-system,BlinkMacSystemFont,sans-serif;color:#1d2a23}
.card{margin:20px;background:#fff;border:1px solid #dfe6e1;border-radius:18px;box-shadow:0 8px 24px rgba(20,40,30,.08);padding:24px}
header{display:flex;gap:14px;align-items:center}
.mark{width:44px;height:44px;border-radius:12px;background:#edf8f2;color:#087f4f;display:flex;align-items:center;justify-content:center;font-size:24px}
h1{font-size:18px;margin:0}header p{margin:2px 0 0;color:#5b6b62;font-size:13px}
#notes{margin-top:18px}#notes h2{font-size:13px;margin:0 0 6px}
#notes pre{white-space:pre-wrap;max-height:110px;overflow-y:auto;margin:0;font:inherit;font-size:13px}
.status{margin-top:18px;border:1px solid #dfe6e1;border-radius:12px;padding:14px}
.status.failed{background:#fff7f7;border-color:#f1c7c7}
.top{display:flex;justify-content:space-between;align-items:center}
#title{font-weight:600}
#badge{font-size:11px;font-weight:700;color:#087f4f;background:#edf8f2;border-radius:999px;padding:3px 8px}
.failed #badge{color:#a72c2c;background:#fdeaea}
#message{margin:8px 0 10px;font-size:13px;color:#33433a}
.track{height:8px;background:#e8eeea;border-radius:4px;overflow:hidden}
#bar{height:8px;width:0;background:#0aa767;transition:width .2s}
.failed #bar{background:#d84a4a}
footer{display:flex;justify-content:space-between;align-items:center;margin-top:18px;font-size:12px;color:#5b6b62}
button{background:#0aa767;color:#fff;border:0;border-radius:8px;padding:8px 14px;font:inherit;font-size:13px;cursor:pointer}
button:hover{background:#078b56}
[hidden]{display:none!important}
</style></head>
<body><div class="card">
<header><div class="mark">&#x21bb;</div><div><h1>Software update</h1>
<p>Keep Kestrova current with the latest fixes and improvements.</p></div></header>
<section id="notes" hidden><h2>What's new</h2><pre id="notes-text"></pre></section>
<div class="status" id="status"><div class="top"><span id="title">Preparing update</span><span id="badge">VERIFIED UPDATE</span></div>
<p id="message">Starting the secure update helper&#x2026;</p><div class="track"><div id="bar"></div></div></div>
<footer><span id="version"></span><span><button id="retry" hidden>Try again</button>
<button id="install" hidden>Restart and install</button></span></footer>
</div>
<script>
window.ipc = window.ipc || { postMessage: function (m) { window.webkit.messageHandlers.ipc.postMessage(m); } };
const TITLES = { helper_ready: "Preparing update", downloading: "Downloading update", verifying: "Verifying update",
  ready: "Update ready", waiting_for_main_exit: "Waiting for Kestrova to close", installing: "Installing update",
  relaunching: "Restarting Kestrova", succeeded: "Update installed", failed: "Unable to install update",
  rollback: "Unable to install update" };
window.__kestrovaUpdate = function (record) {
  const state = typeof record.state === "string" ? record.state : "";
  const failed = state === "failed" || state === "rollback";
  const ready = state === "ready" || state === "waiting_for_main_exit";
  const text = (v) => (typeof v === "string" && v !== "" ? v : null);
  document.getElementById("status").classList.toggle("failed", failed);
  document.getElementById("retry").hidden = !failed;
  document.getElementById("install").hidden = !ready;
  document.getElementById("title").textContent =
    Object.prototype.hasOwnProperty.call(TITLES, state) ? TITLES[state] : (text(record.message) || "Software update");
  document.getElementById("message").textContent = failed
    ? (text(record.error) || text(record.message) || "The update could not be installed.")
    : (text(record.message) || "Working\u2026");
  const progress = typeof record.progress === "number" ? record.progress : 0;
  document.getElementById("bar").style.width = Math.min(100, Math.max(0, Math.round(progress * 100))) + "%";
  document.getElementById("version").textContent = text(record.targetVersion) ? "Version " + record.targetVersion : "";
  document.getElementById("badge").textContent = failed ? "ACTION REQUIRED" : "VERIFIED UPDATE";
  const notes = typeof record.releaseNotes === "string" ? record.releaseNotes.trim() : "";
  document.getElementById("notes-text").textContent = notes;
  document.getElementById("notes").hidden = notes === "";
};
document.getElementById("retry").addEventListener("click", () => window.ipc.postMessage("retry"));
document.getElementById("install").addEventListener("click", () => window.ipc.postMessage("install"));
</script></body></html>
)PAGE";

}  // namespace update_helper
