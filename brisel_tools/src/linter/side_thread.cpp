#include "brisel_tools/src/linter/side_thread.h"

#include <cstddef>
#include <utility>

namespace brisel::tools {
namespace side_thread_detail {

// As much as the thread pool gives its threads: reserved, touched only as
// deep as a walk goes.
constexpr std::size_t kStackBytes = std::size_t{64} << 20;

}  // namespace side_thread_detail

SideThread::SideThread(std::function<void()> task, bool own_thread) : task_(std::move(task)) {
  if (!own_thread) return;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return;
  if (pthread_attr_setstacksize(&attr, side_thread_detail::kStackBytes) == 0) {
    started_ = pthread_create(&thread_, &attr, &SideThread::entry, this) == 0;
  }
  pthread_attr_destroy(&attr);
}

SideThread::~SideThread() { join(); }

void SideThread::join() {
  if (done_) return;
  done_ = true;
  if (started_) {
    pthread_join(thread_, nullptr);
  } else {
    task_();
  }
}

void* SideThread::entry(void* self) {
  static_cast<SideThread*>(self)->task_();
  return nullptr;
}

}  // namespace brisel::tools
