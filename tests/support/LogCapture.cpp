/*
 * Redirects the log into a memory buffer from open_memstream, and restores the previous output and
 * mask on destruction.
 */
#include "tests/support/LogCapture.h"

#include <stdlib.h>

#include "report/Log.h"

LogCapture::LogCapture(uint32_t packages) : previous_out_(Log::fh), previous_mask_(Log::package_bitmask) {
    stream_ = open_memstream(&buffer_, &size_);
    Log::SetOutput(stream_);
    Log::package_bitmask = packages;
}

LogCapture::~LogCapture() {
    // The output is restored before fclose, so the log never writes to the closed stream.
    Log::SetOutput(previous_out_);
    Log::package_bitmask = previous_mask_;
    fclose(stream_);
    free(buffer_);
}

std::string LogCapture::Text() {
    // open_memstream updates buffer_ and size_ only on a flush.
    fflush(stream_);
    return std::string(buffer_, size_);
}
