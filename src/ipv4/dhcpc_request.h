// The option-record helpers with which the DHCPv4 client assembles the
// option list of a message before the codec encodes it.
#pragma once

#include "config/schemas/dhcpoptions.h"
#include "datapipe/datapipe.h"

// A zeroed record, or null after the module's message.
dhcpoptions* alloc_dhcpoptions(dpmod* mod);
// Appends one element per byte; on a failed allocation the list so far.
b_tab* bytes_to_b_tab(dpmod* mod, b_tab* list, const u8* bytes, u32 count);
// Appends a sub-option holding a copy of the data (length 0: the text's
// length). 0, or -1.
int alloc_add_generic_option(generic_option** list, u8 suboption, const void* data, u32 len);
// Appends a class-data element holding a copy. 0, or -1.
int alloc_add_vendor_specific_class_data(vendor_specific_class* cls, const void* data, u32 len);
// Releases one record with its value.
void free_dhcpoption(dhcpoptions* r);
