#include "service/performance_sampler.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace service {
namespace {

struct CpuTimes {
  uint64_t busy = 0;
  uint64_t total = 0;
};

std::optional<CpuTimes> read_system_cpu() {
  std::ifstream in("/proc/stat");
  std::string label;
  if (!(in >> label) || label != "cpu") return std::nullopt;
  CpuTimes t;
  uint64_t value = 0;
  for (int field = 0; field < 8 && in >> value; ++field) {
    t.total += value;
    if (field != 3 && field != 4) t.busy += value;  // idle and iowait
  }
  return t;
}

std::optional<std::pair<uint64_t, uint64_t>> read_memory() {  // used, total
  std::ifstream in("/proc/meminfo");
  std::string key;
  uint64_t value = 0, total = 0, available = 0;
  std::string unit;
  bool have_total = false, have_available = false;
  while (in >> key >> value) {
    std::getline(in, unit);
    if (key == "MemTotal:") total = value * 1024, have_total = true;
    if (key == "MemAvailable:") available = value * 1024, have_available = true;
  }
  if (!have_total || !have_available) return std::nullopt;
  return std::make_pair(total - std::min(total, available), total);
}

// utime + stime of this process in clock ticks.
std::optional<uint64_t> read_process_ticks() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t close = text.rfind(')');  // the command name may hold spaces and parentheses
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  uint64_t utime = 0, stime = 0;
  auto number = [](const std::string& text, uint64_t& out) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
  };
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 && !number(field, utime)) return std::nullopt;
    if (i == 15 && !number(field, stime)) return std::nullopt;
  }
  if (!fields) return std::nullopt;
  return utime + stime;
}

std::optional<uint64_t> read_process_memory() {
  std::ifstream in("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  if (!(in >> size >> resident)) return std::nullopt;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

class ProcProbe final : public SystemProbe {
 public:
  void refresh() override {
    const auto now = std::chrono::steady_clock::now();
    if (auto cpu = read_system_cpu()) {
      if (cpu_) {
        const uint64_t total = cpu->total - std::min(cpu->total, cpu_->total);
        const uint64_t busy = cpu->busy - std::min(cpu->busy, cpu_->busy);
        reading_.system_cpu_percent = total ? 100.0 * static_cast<double>(busy) / static_cast<double>(total) : 0;
      }
      cpu_ = cpu;
    }
    if (auto memory = read_memory()) {
      reading_.memory_used_bytes = memory->first;
      reading_.memory_total_bytes = memory->second;
    }
    const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    reading_.logical_cpu_count = cpus > 0 ? static_cast<uint32_t>(cpus) : 0;
    auto ticks = read_process_ticks();
    reading_.process_memory_bytes = read_process_memory();
    if (!ticks || !reading_.process_memory_bytes) {
      reading_.process_cpu_core_percent.reset();
      reading_.process_memory_bytes.reset();
    } else {
      double percent = 0;
      if (ticks_) {
        const double seconds = std::chrono::duration<double>(now - at_).count();
        const double used = static_cast<double>(*ticks - std::min(*ticks, *ticks_)) / ::sysconf(_SC_CLK_TCK);
        percent = seconds > 0 ? 100.0 * used / seconds : 0;
      }
      reading_.process_cpu_core_percent = percent;
    }
    ticks_ = ticks;
    at_ = now;
  }
  PerformanceReading reading() const override { return reading_; }

 private:
  std::optional<CpuTimes> cpu_;
  std::optional<uint64_t> ticks_;
  std::chrono::steady_clock::time_point at_;
  PerformanceReading reading_;
};

}  // namespace

std::unique_ptr<SystemProbe> make_proc_probe() {
  if (!read_system_cpu() || !read_memory()) return nullptr;
  return std::make_unique<ProcProbe>();
}

PerformanceFigures performance_figures(const PerformanceReading& r) {
  PerformanceFigures f;
  f.logicalCpuCount = r.logical_cpu_count;
  f.systemCpuPercent = std::clamp(r.system_cpu_percent, 0.0, 100.0);
  f.systemMemoryUsedBytes = r.memory_used_bytes;
  f.systemMemoryTotalBytes = r.memory_total_bytes;
  if (r.memory_total_bytes != 0)
    f.systemMemoryPercent =
        std::min(100.0, static_cast<double>(r.memory_used_bytes) * 100.0 / static_cast<double>(r.memory_total_bytes));
  if (r.process_cpu_core_percent && r.process_memory_bytes) {
    const double core = *r.process_cpu_core_percent;
    f.appCpuCorePercent = core;
    f.appCpuPercent = r.logical_cpu_count ? std::clamp(core / r.logical_cpu_count, 0.0, 100.0) : std::max(core, 0.0);
    f.appMemoryBytes = r.process_memory_bytes;
  }
  return f;
}

SystemProbe* PerformanceSampler::probe(Slot& slot) {
  if (!slot) {
    slot = make_probe_ ? make_probe_() : nullptr;
    if (*slot) (*slot)->refresh();
  }
  return slot->get();
}

std::optional<PerformanceFigures> PerformanceSampler::sample() {
  auto slot = slot_.lock();
  if (!slot) return std::nullopt;
  SystemProbe* p = probe(**slot);
  if (!p) return std::nullopt;
  p->refresh();
  return performance_figures(p->reading());
}

void PerformanceSampler::refresh() {
  auto slot = slot_.lock();
  if (!slot) return;
  if (SystemProbe* p = probe(**slot)) p->refresh();
}

void PerformanceSampler::TEST_poison() {
  if (auto slot = slot_.lock()) slot->poison();
}

}  // namespace service
