// The peers, each set up as a host would to write the same lines as Quillet.
// Their calls are inline, as a host's would be.
#pragma once

#include <spdlog/async.h>                  // spdlog's thread pool
#include <spdlog/async_logger.h>           // its asynchronous logger
#include <spdlog/sinks/basic_file_sink.h>  // its file sink
#include <spdlog/spdlog.h>                 // spdlog::logger
#include <unistd.h>                        // truncate

#if QUILLET_BENCH_QUILL
#  include <quill/Backend.h>         // quill's backend thread
#  include <quill/Frontend.h>        // its loggers and sinks
#  include <quill/LogMacros.h>       // LOG_INFO
#  include <quill/Logger.h>          // quill::Logger
#  include <quill/sinks/FileSink.h>  // its file sink
#endif

#include <chrono>  // spdlog's settle time
#include <memory>  // std::shared_ptr
#include <string>  // file names
#include <thread>  // std::this_thread

#include "harness.hpp"  // the workload, the timer, the table

namespace bench {

#if QUILLET_BENCH_QUILL
constexpr bool have_quill = true;
#else
constexpr bool have_quill = false;
#endif

constexpr std::size_t spdlog_queue_slots = 8192;
constexpr auto spdlog_settle = std::chrono::milliseconds(2);  // its last dequeued line
inline const char* const spdlog_pattern = "[%Y-%m-%d %H:%M:%S.%e] %n: %v";

struct SpdlogAsync {
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::async_logger> logger;

  explicit SpdlogAsync(const std::string& file) {
    pool = std::make_shared<spdlog::details::thread_pool>(spdlog_queue_slots, 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, true);
    logger = std::make_shared<spdlog::async_logger>(tag, std::move(sink), pool,
                                                    spdlog::async_overflow_policy::block);
    logger->set_pattern(spdlog_pattern);
  }
  void put() { logger->info(text); }
  // The queue is empty and the worker has had time for its last line.
  void drain() {
    while (pool->queue_size() > 0) std::this_thread::yield();
    std::this_thread::sleep_for(spdlog_settle);
  }
  // Waits for every line: the pool's destructor joins its worker after the queue.
  void finish() {
    logger.reset();
    pool.reset();
  }
};

#if QUILLET_BENCH_QUILL
// quill set up as a host would to write the same lines: one logger named as
// the tag, a file sink, the same stamp in local time from the system clock,
// and the default unbounded per-thread queues. Its backend thread runs from
// the first use to the end of the process, like Quillet's writer.
struct Quill {
  std::string file;
  quill::Logger* logger = nullptr;

  explicit Quill(std::string file_name) : file(std::move(file_name)) {
    quill::BackendOptions options;
    // Its notes that a thread's queue grew are expected here; anything else is shown.
    options.error_notifier = [](const std::string& message) {
      if (message.find("Allocated a new SPSC queue") == std::string::npos)
        std::fprintf(stderr, "%s\n", message.c_str());
    };
    quill::Backend::start(options);
    // The sink appends (its default), so the file can be emptied between bursts.
    auto sink = quill::Frontend::create_or_get_sink<quill::FileSink>(file);
    logger = quill::Frontend::create_or_get_logger(
        tag, std::move(sink),
        quill::PatternFormatterOptions{"[%(time)] %(logger): %(message)", "%Y-%m-%d %H:%M:%S.%Qms",
                                       quill::Timezone::LocalTime},
        quill::ClockSourceType::System);
  }
  void put() { LOG_INFO(logger, "{}", text); }
  // Takes the creation of the calling thread's queue off its later calls.
  static void preallocate() { quill::Frontend::preallocate(); }
  // Waits until the backend wrote every line.
  void flush() { logger->flush_log(); }
  // Waits until the backend wrote every line, then empties the file.
  void drain() {
    flush();
    (void)::truncate(file.c_str(), 0);
  }
};
#else
struct Quill {
  std::string file;
  explicit Quill(std::string file_name) : file(std::move(file_name)) {}
  void put() {}
  static void preallocate() {}
  void flush() {}
  void drain() {}
};
#endif

}  // namespace bench
