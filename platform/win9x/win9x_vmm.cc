/*
 * Routes service calls and control messages between virtual devices and keeps the devices that can
 * receive them. Devices come from two places: blocks chained through their own DDB_Next, and host
 * devices kept in a map by identifier; a lookup tries the chain first. Arguments and results
 * travel in one VXD_REGISTERS, and a refused call is reported to the verifier and comes back with
 * carry set. Blocks and host devices are held by pointer, so they must stay valid as long as they
 * can be looked up.
 */
#include "win9x/win9x_vmm.h"

#include <cstdio>

namespace vr::win9x {

namespace {

std::string Hex(unsigned long value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*lX", digits, value);
  return text;
}

// A table pointer is required only when the table size is not 0. Single entries may still be null;
// CallService checks those at the call.
bool WellFormed(const VxD_Desc_Block& block) {
  return block.DDB_SDK_Version == VXD_SDK_VERSION && block.DDB_Size == VXD_DDB_SIZE &&
         block.DDB_Prev == VXD_DDB_PREV_MARKER && block.DDB_Reserved1 == VXD_DDB_RESERVED1_MARKER &&
         block.DDB_Reserved2 == VXD_DDB_RESERVED2_MARKER &&
         block.DDB_Reserved3 == VXD_DDB_RESERVED3_MARKER &&
         (block.DDB_Service_Table_Size == 0 || block.DDB_Service_Table_Ptr != nullptr);
}

void SetCarry(VXD_REGISTERS& registers, bool carry) {
  if (carry) {
    registers.Flags |= VXD_FLAG_CARRY;
  } else {
    registers.Flags &= ~ULONG{VXD_FLAG_CARRY};
  }
}

}  // namespace

void Win9xVmm::AddHostDevice(HostVirtualDevice& device) {
  host_devices_[device.Block().DDB_Req_Device_Number] = &device;
}

bool Win9xVmm::AddDdb(VxD_Desc_Block* block) {
  // The null test has to come first because WellFormed dereferences the block. The VMM's own
  // identifier is refused since CallService answers it before any lookup, so the block's service
  // table would never be reached.
  if (block == nullptr || !WellFormed(*block) || Loaded(block->DDB_Req_Device_Number) ||
      block->DDB_Req_Device_Number == VMM_DEVICE_ID) {
    return false;
  }
  // New blocks go to the head: adding A and then B gives the chain B, A.
  block->DDB_Next = first_;
  first_ = block;
  return true;
}

VxD_Desc_Block* Win9xVmm::FindRegistered(std::uint16_t device_id) const {
  for (VxD_Desc_Block* b = first_; b != nullptr; b = b->DDB_Next) {
    if (b->DDB_Req_Device_Number == device_id) return b;
  }
  return nullptr;
}

const VxD_Desc_Block* Win9xVmm::FindDdb(std::uint16_t device_id) const {
  if (VxD_Desc_Block* block = FindRegistered(device_id)) return block;
  auto host = host_devices_.find(device_id);
  return host == host_devices_.end() ? nullptr : &host->second->Block();
}

void Win9xVmm::Refuse(const std::string& what, VXD_REGISTERS& registers) {
  verifier_.Violation(what);
  SetCarry(registers, true);
}

void Win9xVmm::CallService(std::uint16_t device_id, std::uint16_t service,
                           VXD_REGISTERS& registers) {
  const std::string name = "VxDCall " + Hex(VXD_SERVICE_ID(device_id, service), 8);
  if (device_id == VMM_DEVICE_ID) {
    CallVmmService(service, registers);
    return;
  }
  if (VxD_Desc_Block* block = FindRegistered(device_id)) {
    // Valid numbers run from 0 to size - 1: with a size of 3, service 3 is refused before the
    // table is read.
    if (service >= block->DDB_Service_Table_Size) {
      Refuse(name + ": device " + Hex(device_id, 4) + " has " +
                 std::to_string(block->DDB_Service_Table_Size) + " services",
             registers);
      return;
    }
    PVXD_PROCEDURE procedure = block->DDB_Service_Table_Ptr[service];
    if (procedure == nullptr) {
      Refuse(name + ": the service table entry is empty", registers);
      return;
    }
    // Carry is not touched here, so the caller sees whatever the procedure leaves in the flags.
    procedure(&registers);
    return;
  }
  auto host = host_devices_.find(device_id);
  if (host == host_devices_.end()) {
    Refuse(name + ": no device " + Hex(device_id, 4) + " is loaded", registers);
    return;
  }
  if (service >= host->second->Block().DDB_Service_Table_Size) {
    Refuse(name + ": device " + Hex(device_id, 4) + " has " +
               std::to_string(host->second->Block().DDB_Service_Table_Size) + " services",
           registers);
    return;
  }
  host->second->Call(service, registers);
}

void Win9xVmm::CallVmmService(std::uint16_t service, VXD_REGISTERS& registers) {
  switch (service) {
    case VMM_SERVICE_ADD_DDB:
      SetCarry(registers, !AddDdb(reinterpret_cast<VxD_Desc_Block*>(registers.Edi)));
      return;
    case VMM_SERVICE_GET_DDB: {
      // Only the low 16 bits of EAX count: 0x12340015 looks up device 0x0015.
      const VxD_Desc_Block* block = FindDdb(static_cast<std::uint16_t>(registers.Eax));
      registers.Ecx = reinterpret_cast<ULONG_PTR>(block);
      SetCarry(registers, block == nullptr);
      return;
    }
    default:
      Refuse("VMMCall " + Hex(VXD_SERVICE_ID(VMM_DEVICE_ID, service), 8) +
                 ": the VMM has no such service",
             registers);
  }
}

void Win9xVmm::SendControl(std::uint16_t device_id, ULONG message, VXD_REGISTERS& registers) {
  // Host devices are not searched, so a message to one is refused even though Loaded is true for
  // it.
  VxD_Desc_Block* block = FindRegistered(device_id);
  if (block == nullptr || block->DDB_Control_Proc == nullptr) {
    Refuse("control message " + Hex(message, 4) + ": no registered device " + Hex(device_id, 4) +
               " with a control procedure",
           registers);
    return;
  }
  registers.Eax = message;
  block->DDB_Control_Proc(&registers);
}

}  // namespace vr::win9x
