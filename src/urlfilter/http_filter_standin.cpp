// Stand-in of the URL filter's global state until the URL filter is built
// (its global state, device and verdict paths replace this file): start
// and stop are recorded and succeed.
#include "datapipe/dpstandin_log.h"
#include "urlfilter/http_filter.h"

int http_filter_global_init() {
  dp_standin_log(__func__, nullptr, "%s", "");
  return 0;
}

void http_filter_global_exit() { dp_standin_log(__func__, nullptr, "%s", ""); }
