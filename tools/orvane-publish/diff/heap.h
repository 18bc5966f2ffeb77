// How the patch maker asks the C library's allocator to behave.
#pragma once

namespace orvane::publish::diff {

// Makes large blocks go back to the system when they are freed. glibc's default
// keeps blocks of up to 32 MiB in per-thread arenas once one such block has been
// freed, so a process with many threads holds far more than it uses (535 MiB more
// at the peak of a 1 GiB update on 15 threads), beyond any budget. Process-wide;
// safe to call more than once.
void ReturnLargeBlocks();

}  // namespace orvane::publish::diff
