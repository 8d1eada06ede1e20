// The range extender: what the module core calls.
#pragma once

int kplovd_init();
void kplovd_exit();
