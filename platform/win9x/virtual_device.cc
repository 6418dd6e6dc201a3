/*
 * Fills in a descriptor block for a device the host provides, starting from a zeroed structure so
 * that fields not set here stay zero.
 */
#include "win9x/virtual_device.h"

#include <algorithm>
#include <cstring>

namespace vr::win9x {

VxD_Desc_Block HostDeviceBlock(std::uint16_t device_id, const char* name,
                               std::uint32_t service_count) {
  VxD_Desc_Block block{};
  block.DDB_SDK_Version = VXD_SDK_VERSION;
  block.DDB_Req_Device_Number = device_id;
  block.DDB_Dev_Major_Version = 1;
  // Blanks first, then the name over them: SHELL ends in three blanks. Longer names are cut, and
  // no terminating zero is added.
  std::memset(block.DDB_Name, ' ', sizeof(block.DDB_Name));
  std::memcpy(block.DDB_Name, name, std::min(std::strlen(name), sizeof(block.DDB_Name)));
  block.DDB_Init_Order = UNDEFINED_INIT_ORDER;
  block.DDB_Service_Table_Size = service_count;
  block.DDB_Prev = VXD_DDB_PREV_MARKER;
  block.DDB_Size = VXD_DDB_SIZE;
  block.DDB_Reserved1 = VXD_DDB_RESERVED1_MARKER;
  block.DDB_Reserved2 = VXD_DDB_RESERVED2_MARKER;
  block.DDB_Reserved3 = VXD_DDB_RESERVED3_MARKER;
  return block;
}

}  // namespace vr::win9x
