/* A descriptor set for WaitSelect sized for the highest descriptor waited on: on the stack
 * below 1024, allocated above. words() is null when that allocation failed. */
#ifndef SKIFF_TLS_DESCRIPTOR_SET_H
#define SKIFF_TLS_DESCRIPTOR_SET_H

#include <stdint.h>

#include "skiff/skiff.h"

class DescriptorSet {
  public:
    explicit DescriptorSet(int32_t highest)
        : words_(highest < kStackDescriptors
                     ? stack_
                     : static_cast<uint32_t *>(
                           AllocVec(SKIFF_FDSET_WORDS(highest) * sizeof(uint32_t), MEMF_CLEAR))) {}
    ~DescriptorSet() {
        if (words_ != stack_) {
            FreeVec(words_);
        }
    }
    DescriptorSet(const DescriptorSet &) = delete;
    DescriptorSet &operator=(const DescriptorSet &) = delete;
    uint32_t *words() const { return words_; }

  private:
    static constexpr int32_t kStackDescriptors = 1024;
    uint32_t stack_[SKIFF_FDSET_WORDS(kStackDescriptors - 1)] = {};
    uint32_t *words_;
};

#endif
