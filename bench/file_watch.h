// Counts how often one file is opened through fopen and how many bytes each
// opening reads through fread, in the benchmark and in the library it loads;
// and follows the bytes they hold from malloc, calloc and realloc.
#ifndef VORLIX_BENCH_FILE_WATCH_H
#define VORLIX_BENCH_FILE_WATCH_H

#include <cstddef>
#include <string>
#include <vector>

namespace vb {

// Starts watching path (forgetting earlier records); stop_watch ends it.
void watch_file(const std::string& path);
void stop_watch();
// Bytes read by each opening of the watched file since watch_file, in order.
std::vector<std::size_t> watched_reads();

// Starts following the heap: the live bytes count from 0 and the peak with
// them. (A block allocated before and freed after lowers the count; the
// operations measured free none.)
void follow_heap();
// The largest number of bytes held at once since follow_heap, in usable
// sizes as the allocator reports them.
long long heap_peak();

}  // namespace vb

#endif
