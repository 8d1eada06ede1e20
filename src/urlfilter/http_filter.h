// The URL filter's global state and device: what the module core calls.
#pragma once

int http_filter_global_init();
void http_filter_global_exit();
