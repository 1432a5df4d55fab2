// An image source over an open file, for the loads of image files and for
// the tools that load images from files of their own (the fuzzer, tests).
#pragma once

#include <cstddef>
#include <cstdint>

#include "blobmap.h"

namespace halvern::blobmap {

// The first `length` bytes of an open file, read where they are asked for
// (pread: the descriptor's offset is not used). A read interrupted by a
// signal is repeated; one that meets the end of the file or an error fails.
class FileSource final : public ImageSource {
  public:
    FileSource(int fd, uint64_t length) noexcept : fd_(fd), length_(length) {}
    uint64_t length() const noexcept override { return length_; }
    bool read(uint64_t at, void* dst, std::size_t n) noexcept override;

  private:
    int fd_;
    uint64_t length_;
};

}  // namespace halvern::blobmap
