// Many lanes: a put + sync round trip from one thread, alone and with 2,000
// other live threads that have logged one line each and wait, idle; and the
// writer's rate (lines queued while it was held, as in the writer section)
// with one thread, and again once 2,000 threads have logged a line each and
// ended. A fresh process per contender and run (quill: its put and
// flush_log, and no hold); it ends without the drain at exit, once the
// figures are out.
#include <algorithm>  // std::sort
#include <cstdlib>    // std::_Exit
#include <memory>     // quill's instance
#include <string>     // keys
#include <thread>     // the idle threads
#include <vector>     // samples

#include "peers.hpp"     // quill and spdlog, set up alike
#include "quillet.hpp"   // what is measured
#include "sections.hpp"  // Section, Context and the harness

namespace bench {

namespace {

constexpr int idle_lanes = 2000;
constexpr int ended_lanes = 2000;
constexpr std::size_t round_trips = 500;             // timed, at each count of lanes
constexpr std::size_t rate_lines = 50'000;           // per measure of the writer's rate
constexpr std::int64_t child_rss_limit = 4LL << 30;  // bytes
constexpr double child_timeout = 300;  // seconds: quill is slow after 2,000 ended threads

int child(const std::vector<std::string>& args) {
  const bool ours = args.at(0) == "quillet";
  std::unique_ptr<Quill> quill;
  if (!ours) quill = std::make_unique<Quill>("lanes-quill.log");
  const auto put = [&] {
    if (ours)
      Quillet::put("lanes-quillet.log", tag, text);
    else
      quill->put();
  };
  const auto wait_written = [&] {
    if (ours)
      Quillet::sync();
    else
      quill->flush();
  };
  const auto time_round_trips = [&](const char* prefix) {
    std::vector<std::int64_t> took(round_trips);
    for (auto& sample : took) {
      const std::int64_t start = now_ns();
      put();
      wait_written();
      sample = now_ns() - start;
    }
    std::sort(took.begin(), took.end());
    child_report(std::string(prefix) + "_p50", percentile(took, 0.5));
    child_report(std::string(prefix) + "_p99", percentile(took, 0.99));
  };
  // Lines per second of the writer, one thread's lines; Quillet's queued
  // while it was held, quill's as they come.
  const auto writer_rate = [&](const char* metric) {
    std::int64_t start = 0;
    if (ours) {
      WriterHold hold;
      for (std::size_t i = 0; i < rate_lines; ++i) put();
      start = now_ns();
      hold.release();
      wait_written();
    } else {
      start = now_ns();
      for (std::size_t i = 0; i < rate_lines; ++i) put();
      wait_written();
    }
    child_report(metric, static_cast<double>(rate_lines) / seconds_since(start));
  };
  put();
  wait_written();
  time_round_trips("lanes_1");
  writer_rate("rate_1");
  {
    std::vector<std::thread> ended;
    for (int t = 0; t < ended_lanes; ++t) ended.emplace_back(put);
    for (auto& thread : ended) thread.join();
  }
  writer_rate("rate_ended");

  Counter logged;
  Counter done;  // 1 once the figures are out
  std::vector<std::thread> threads;
  for (int t = 0; t < idle_lanes; ++t) {
    threads.emplace_back([&] {
      put();
      logged.add();
      done.wait_for(1);
    });
    // One after another: the lanes are what is measured, not their start.
    logged.wait_for(t + 1);
  }
  wait_written();
  time_round_trips("lanes_2001");
  done.add();
  for (auto& thread : threads) thread.join();
  std::_Exit(0);  // the lines are written; no need for the drain at exit
}

const std::string config = config_key(1, round_trips);

void measure(Context& context, int run) {
  const int count = have_quill ? 2 : 1;
  for (int k = 0; k < count; ++k) {
    const char* who = (k + run) % count == 0 ? "quillet" : "quill";
    const auto figures = run_child(context.self, {"lanes", who}, child_rss_limit, child_timeout);
    for (const auto& [metric, value] : figures)
      context.results.add(std::string("lanes,") + who + config + metric, value);
  }
}

void print(const Results& r, Table& table) {
  char buf[512];
  table.row(table.number() +
            "Many lanes: put + sync round trip, us, from one thread, alone (1) "
            "and with " +
            std::to_string(idle_lanes) + " live idle threads that logged one line each (" +
            std::to_string(idle_lanes + 1) + ");");
  table.row("   quill: put + flush_log; a fresh process per contender and run; ratio = " +
            std::to_string(idle_lanes + 1) + " lanes / 1 lane, at p50;");
  table.row("   the writer's rate, lines/s of one thread: alone, and once " +
            std::to_string(ended_lanes) +
            " threads logged a line each and ended (Quillet's queued while it was held)");
  table.row(
      "   who          ratio |  1 p50   1 p99  2001 p50  2001 p99 | rate ratio    alone    ended");
  for (const char* who : {"quillet", "quill"}) {
    if (!have_quill && std::string(who) == "quill") continue;
    const auto get = [&](const char* metric) {
      return r.get(std::string("lanes,") + who + config + metric) / 1e3;
    };
    const auto rate = [&](const char* metric) {
      return r.get(std::string("lanes,") + who + config + metric);
    };
    std::snprintf(buf, sizeof buf, "   %-10s %7s | %6s %7s %9s %9s | %10s %8s %8s",
                  std::string(who) == "quill" ? "quill" : "Quillet",
                  ratio(get("lanes_2001_p50"), get("lanes_1_p50")).c_str(),
                  fmt(get("lanes_1_p50"), 1).c_str(), fmt(get("lanes_1_p99"), 1).c_str(),
                  fmt(get("lanes_2001_p50"), 1).c_str(), fmt(get("lanes_2001_p99"), 1).c_str(),
                  ratio(rate("rate_ended"), rate("rate_1")).c_str(), fmt(rate("rate_1")).c_str(),
                  fmt(rate("rate_ended")).c_str());
    table.row(buf);
  }
}

}  // namespace

const Section lanes_section = {"lanes", false, false, measure, print, child};

}  // namespace bench
