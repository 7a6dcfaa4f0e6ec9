// Builds the allocator's global structures afresh for one test, in the order
// initialisation uses, so each test starts from an empty heap of its own.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "allocator/internal.h"

namespace orrery::alloc::testing {

inline void build_allocator(const char* option_letters = "") {
  reset_options();
  apply_option_string(option_letters);
  recycle_init();
  huge_init();
  metadata_init();
  ASSERT_FALSE(registry_create());
  ASSERT_FALSE(arenas_init(options.arena_count_shift));
}

// Records what goes through _malloc_message while it is alive.
class MessageRecorder {
 public:
  MessageRecorder() : saved_(_malloc_message) {
    active_ = this;
    _malloc_message = [](const char* a, const char* b, const char* c, const char* d) {
      active_->lines.push_back(std::string(a) + b + c + d);
    };
  }
  ~MessageRecorder() {
    _malloc_message = saved_;
    active_ = nullptr;
  }
  std::vector<std::string> lines;

 private:
  void (*saved_)(const char*, const char*, const char*, const char*);
  static inline MessageRecorder* active_ = nullptr;
};

inline ArenaChunk* chunk_at(const void* p) { return chunk_of(p); }
inline PageMapEntry& entry_at(const void* p) { return chunk_of(p)->page_map[page_index(chunk_of(p), p)]; }

}  // namespace orrery::alloc::testing
