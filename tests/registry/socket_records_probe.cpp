// Compiled (never run) by socket_records_compile_check.cmake: a socket read through the record
// type of its layout builds; one read through another layout's type, even one of the same size
// and fields, or a key that no layout lists, must not.
#include "registry/socket_records.h"

#if defined(KV_PROBE_WRONG_LAYOUT)
auto probe() { return socketRecords<FunctionRecord>(0x4CCFDBF5); }  // a fn2 socket
#elif defined(KV_PROBE_SAME_BYTES_OTHER_LAYOUT)
auto probe() { return socketRecords<NamedFunctionRecord>(0x6C23EC6A); }  // a prefetch socket
#elif defined(KV_PROBE_UNLISTED_KEY)
auto probe() { return socketRecords<FunctionRecord>(0x0BADF00D); }
#else
auto probe() { return socketRecords<FunctionPairRecord>(0x4CCFDBF5); }
#endif
