// Binds a driver image's import table to the services of one machine.
#include "machine/machine.h"
#include "ndis/strings.h"

#include <cstdio>
#include <stdexcept>
#include <string>

namespace vr {

namespace {

// The context is the pointer BindImports stored in the table, handed back by the image's thunks as
// the first argument of each call. The cast is unchecked, so that field has to hold a Machine
// pointer and nothing else.
Machine& Host(PVOID context) {
  return *static_cast<Machine*>(context);
}
// Looked up from the context on each call, so one set of functions serves any number of machines
// and no global names a current one.
kernel::Kernel& Kernel(PVOID context) {
  return Host(context).Kernel();
}
ndis::NdisLibrary& Ndis(PVOID context) {
  return Host(context).Ndis();
}
// A new object for each call, built around the machine's verifier; nothing can be kept in it from
// one string call to the next.
ndis::StringServices Strings(PVOID context) {
  return ndis::StringServices(Host(context).Checks());
}

// The port routines take a port number dressed as a pointer, which is never dereferenced. The full
// pointer value is kept, not cut to 16 bits, so that the kernel can refuse numbers above 0xFFFF.
std::uintptr_t PortNumber(const void* port) {
  return reinterpret_cast<std::uintptr_t>(port);
}

// ---- HAL ------------------------------------------------------------------------------

// The register routines: taken in whole by their import entries, as every register access
// of the driver comes through them.
[[gnu::always_inline]] inline UCHAR ReadRegisterUchar(PVOID c, PUCHAR r) {
  // The width in bytes, the pointer's type and the name given for violations have to agree, as
  // nothing checks one against another. The kernel answers in 32 bits; for a read outside every
  // window it gives 0xFF at this width, which the cast keeps whole.
  return static_cast<UCHAR>(Kernel(c).ReadRegister(r, 1, "READ_REGISTER_UCHAR"));
}
[[gnu::always_inline]] inline USHORT ReadRegisterUshort(PVOID c, PUSHORT r) {
  return static_cast<USHORT>(Kernel(c).ReadRegister(r, 2, "READ_REGISTER_USHORT"));
}
[[gnu::always_inline]] inline ULONG ReadRegisterUlong(PVOID c, PULONG r) {
  return Kernel(c).ReadRegister(r, 4, "READ_REGISTER_ULONG");
}
[[gnu::always_inline]] inline VOID WriteRegisterUchar(PVOID c, PUCHAR r, UCHAR v) {
  // The value is unsigned and widens with zeros, so the upper bits handed to the kernel are clear
  // for the narrow writes.
  Kernel(c).WriteRegister(r, 1, v, "WRITE_REGISTER_UCHAR");
}
[[gnu::always_inline]] inline VOID WriteRegisterUshort(PVOID c, PUSHORT r, USHORT v) {
  Kernel(c).WriteRegister(r, 2, v, "WRITE_REGISTER_USHORT");
}
[[gnu::always_inline]] inline VOID WriteRegisterUlong(PVOID c, PULONG r, ULONG v) {
  Kernel(c).WriteRegister(r, 4, v, "WRITE_REGISTER_ULONG");
}
UCHAR ReadPortUchar(PVOID c, PUCHAR p) {
  // Ports have no windows and no fast way: each access goes out of line to the kernel, which
  // checks the number and passes it to the bus.
  return static_cast<UCHAR>(Kernel(c).ReadPort(PortNumber(p), 1, "READ_PORT_UCHAR"));
}
USHORT ReadPortUshort(PVOID c, PUSHORT p) {
  return static_cast<USHORT>(Kernel(c).ReadPort(PortNumber(p), 2, "READ_PORT_USHORT"));
}
ULONG ReadPortUlong(PVOID c, PULONG p) {
  return Kernel(c).ReadPort(PortNumber(p), 4, "READ_PORT_ULONG");
}
VOID WritePortUchar(PVOID c, PUCHAR p, UCHAR v) {
  Kernel(c).WritePort(PortNumber(p), 1, v, "WRITE_PORT_UCHAR");
}
VOID WritePortUshort(PVOID c, PUSHORT p, USHORT v) {
  Kernel(c).WritePort(PortNumber(p), 2, v, "WRITE_PORT_USHORT");
}
VOID WritePortUlong(PVOID c, PULONG p, ULONG v) {
  Kernel(c).WritePort(PortNumber(p), 4, v, "WRITE_PORT_ULONG");
}
VOID StallExecutionProcessor(PVOID c, ULONG microseconds) {
  // Returns without real waiting: the kernel advances the virtual clock by the count it is given.
  Kernel(c).Stall(microseconds);
}
BOOLEAN EqualUnicodeString(PVOID c, PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN insensitive) {
  return Strings(c).Equal(a, b, insensitive);
}

// ---- NDIS -----------------------------------------------------------------------------

VOID InitializeWrapper(PVOID c, PNDIS_HANDLE w, PVOID s1, PVOID s2, PVOID s3) {
  // From here most wrappers only drop the machine context and pass the rest on in the same order.
  // Checks on handles and arguments are not made here, so a new rule for one of these calls
  // belongs in the library.
  Ndis(c).InitializeWrapper(w, s1, s2, s3);
}
NDIS_STATUS RegisterMiniport(PVOID c, NDIS_HANDLE w, PNDIS_MINIPORT_CHARACTERISTICS chars,
                             UINT length) {
  return Ndis(c).RegisterMiniport(w, chars, length);
}
VOID TerminateWrapper(PVOID c, NDIS_HANDLE w, PVOID s) {
  Ndis(c).TerminateWrapper(w, s);
}
VOID OpenConfiguration(PVOID c, PNDIS_STATUS s, PNDIS_HANDLE h, NDIS_HANDLE context) {
  // The configuration calls return nothing and report through the status pointer, unlike
  // RegisterMiniport, which returns its status. The pointer goes through untouched, and the
  // wrapper never looks at the outcome.
  Ndis(c).OpenConfiguration(s, h, context);
}
VOID ReadConfiguration(PVOID c, PNDIS_STATUS s, PNDIS_CONFIGURATION_PARAMETER* value, NDIS_HANDLE h,
                       PNDIS_STRING keyword, NDIS_PARAMETER_TYPE type) {
  Ndis(c).ReadConfiguration(s, value, h, keyword, type);
}
VOID ReadNetworkAddress(PVOID c, PNDIS_STATUS s, PVOID* address, PUINT length, NDIS_HANDLE h) {
  Ndis(c).ReadNetworkAddress(s, address, length, h);
}
VOID CloseConfiguration(PVOID c, NDIS_HANDLE h) {
  Ndis(c).CloseConfiguration(h);
}
VOID InitAnsiString(PVOID c, PNDIS_ANSI_STRING d, PCSTR s) {
  Strings(c).InitAnsiString(d, s);
}
NDIS_STATUS AnsiStringToUnicodeString(PVOID c, PNDIS_STRING d, PNDIS_ANSI_STRING s) {
  // The parameter types fix the direction: the first is the string written, the second the one
  // read. In the configuration calls above, the same short name stands for the status pointer
  // instead.
  return Strings(c).AnsiToUnicode(d, s);
}
NDIS_STATUS UnicodeStringToAnsiString(PVOID c, PNDIS_ANSI_STRING d, PNDIS_STRING s) {
  return Strings(c).UnicodeToAnsi(d, s);
}
VOID SetAttributesEx(PVOID c, NDIS_HANDLE a, NDIS_HANDLE context, UINT hang, ULONG flags,
                     NDIS_INTERFACE_TYPE type) {
  Ndis(c).SetAttributesEx(a, context, hang, flags, type);
}
NDIS_STATUS MapIoSpace(PVOID c, PVOID* v, NDIS_HANDLE a, NDIS_PHYSICAL_ADDRESS p, UINT length) {
  // Goes to the NDIS library and not straight to the kernel, because the call carries an adapter
  // handle and returns a status, neither of which the kernel's own MapIoSpace has.
  return Ndis(c).MapIoSpace(v, a, p, length);
}
VOID UnmapIoSpace(PVOID c, NDIS_HANDLE a, PVOID v, UINT length) {
  Ndis(c).UnmapIoSpace(a, v, length);
}
ULONG ReadPciSlotInformation(PVOID c, NDIS_HANDLE a, ULONG slot, ULONG offset, PVOID buffer,
                             ULONG length) {
  // The result is a count of bytes in NDIS, not a status, so it must not be tested as one.
  return Ndis(c).ReadPciSlot(a, slot, offset, buffer, length);
}
ULONG WritePciSlotInformation(PVOID c, NDIS_HANDLE a, ULONG slot, ULONG offset, PVOID buffer,
                              ULONG length) {
  return Ndis(c).WritePciSlot(a, slot, offset, buffer, length);
}
NDIS_STATUS AllocateMemory(PVOID c, PVOID* v, UINT length, UINT flags,
                           NDIS_PHYSICAL_ADDRESS highest) {
  return Ndis(c).AllocateMemory(v, length, flags, highest);
}
VOID FreeMemory(PVOID c, PVOID v, UINT length, UINT flags) {
  Ndis(c).FreeMemory(v, length, flags);
}
VOID WriteErrorLogEntry(PVOID c, NDIS_HANDLE a, NDIS_ERROR_CODE code, ULONG count,
                        const ULONG* values) {
  // The variable arguments were already gathered by the thunk in the driver image, which also
  // limited the count to VR_ERROR_LOG_MAX_VALUES. The array lives on that thunk's stack, so the
  // pointer is good only until this call returns.
  Ndis(c).WriteErrorLogEntry(a, code, count, values);
}

NDIS_STATUS PciAssignResources(PVOID c, NDIS_HANDLE a, ULONG slot, PNDIS_RESOURCE_LIST* list) {
  return Ndis(c).PciAssignResources(a, slot, list);
}
VOID QueryAdapterResources(PVOID c, PNDIS_STATUS s, NDIS_HANDLE context, PNDIS_RESOURCE_LIST list,
                           PUINT size) {
  Ndis(c).QueryAdapterResources(s, context, list, size);
}
NDIS_STATUS RegisterInterrupt(PVOID c, PNDIS_MINIPORT_INTERRUPT i, NDIS_HANDLE a, UINT vector,
                              UINT level, BOOLEAN request_isr, BOOLEAN shared,
                              NDIS_INTERRUPT_MODE mode) {
  return Ndis(c).RegisterInterrupt(i, a, vector, level, request_isr, shared, mode);
}
VOID DeregisterInterrupt(PVOID c, PNDIS_MINIPORT_INTERRUPT i) {
  // Only the interrupt block comes along, no adapter handle, so the library has to recognize the
  // registration from that pointer alone.
  Ndis(c).DeregisterInterrupt(i);
}
VOID RegisterShutdownHandler(PVOID c, NDIS_HANDLE a, PVOID context, ADAPTER_SHUTDOWN_HANDLER h) {
  // Two contexts meet here: the first parameter selects the machine, while the one named context
  // is the driver's own value for its handler. Swapping them would still compile, as both are
  // plain pointers.
  Ndis(c).RegisterShutdownHandler(a, context, h);
}
VOID DeregisterShutdownHandler(PVOID c, NDIS_HANDLE a) {
  Ndis(c).DeregisterShutdownHandler(a);
}
VOID InitializeTimer(PVOID c, PNDIS_MINIPORT_TIMER t, NDIS_HANDLE a, PNDIS_TIMER_FUNCTION f,
                     PVOID context) {
  Ndis(c).InitializeTimer(t, a, f, context);
}
VOID SetPeriodicTimer(PVOID c, PNDIS_MINIPORT_TIMER t, UINT ms) {
  Ndis(c).SetPeriodicTimer(t, ms);
}
VOID CancelTimer(PVOID c, PNDIS_MINIPORT_TIMER t, PBOOLEAN cancelled) {
  // Whether the timer was cancelled comes back only through the pointer; there is no status to
  // return.
  Ndis(c).CancelTimer(t, cancelled);
}
NDIS_STATUS AllocateMapRegisters(PVOID c, NDIS_HANDLE a, UINT channel, BOOLEAN dma32, ULONG count,
                                 ULONG maximum) {
  return Ndis(c).AllocateMapRegisters(a, channel, dma32, count, maximum);
}
VOID FreeMapRegisters(PVOID c, NDIS_HANDLE a) {
  Ndis(c).FreeMapRegisters(a);
}
VOID AllocateSharedMemory(PVOID c, NDIS_HANDLE a, ULONG length, BOOLEAN cached, PVOID* v,
                          PNDIS_PHYSICAL_ADDRESS p) {
  // There is no status here either: the driver learns the outcome only from the two addresses
  // written back, the virtual and the physical one, and it has to hand both over again when it
  // frees the memory.
  Ndis(c).AllocateSharedMemory(a, length, cached, v, p);
}
VOID FreeSharedMemory(PVOID c, NDIS_HANDLE a, ULONG length, BOOLEAN cached, PVOID v,
                      NDIS_PHYSICAL_ADDRESS p) {
  Ndis(c).FreeSharedMemory(a, length, cached, v, p);
}
VOID AllocatePacketPool(PVOID c, PNDIS_STATUS s, PNDIS_HANDLE pool, UINT count, UINT reserved) {
  Ndis(c).AllocatePacketPool(s, pool, count, reserved);
}
VOID FreePacketPool(PVOID c, NDIS_HANDLE pool) {
  Ndis(c).FreePacketPool(pool);
}
VOID AllocatePacket(PVOID c, PNDIS_STATUS s, PNDIS_PACKET* packet, NDIS_HANDLE pool) {
  Ndis(c).AllocatePacket(s, packet, pool);
}
VOID FreePacket(PVOID c, PNDIS_PACKET packet) {
  Ndis(c).FreePacket(packet);
}
VOID AllocateBufferPool(PVOID c, PNDIS_STATUS s, PNDIS_HANDLE pool, UINT count) {
  Ndis(c).AllocateBufferPool(s, pool, count);
}
VOID FreeBufferPool(PVOID c, NDIS_HANDLE pool) {
  Ndis(c).FreeBufferPool(pool);
}
VOID AllocateBuffer(PVOID c, PNDIS_STATUS s, PNDIS_BUFFER* buffer, NDIS_HANDLE pool, PVOID v,
                    UINT length) {
  Ndis(c).AllocateBuffer(s, buffer, pool, v, length);
}
VOID FreeBuffer(PVOID c, PNDIS_BUFFER buffer) {
  Ndis(c).FreeBuffer(buffer);
}
VOID IndicateReceivePacket(PVOID c, NDIS_HANDLE a, PPNDIS_PACKET packets, UINT count) {
  // The whole array goes over in one call with its count; the wrapper does not split it into
  // single packets.
  Ndis(c).IndicateReceivePackets(a, packets, count);
}
VOID SendComplete(PVOID c, NDIS_HANDLE a, PNDIS_PACKET packet, NDIS_STATUS status) {
  Ndis(c).SendComplete(a, packet, status);
}
VOID SendResourcesAvailable(PVOID c, NDIS_HANDLE a) {
  Ndis(c).SendResourcesAvailable(a);
}
VOID IndicateStatus(PVOID c, NDIS_HANDLE a, NDIS_STATUS status, PVOID buffer, UINT size) {
  Ndis(c).IndicateStatus(a, status, buffer, size);
}
VOID IndicateStatusComplete(PVOID c, NDIS_HANDLE a) {
  Ndis(c).IndicateStatusComplete(a);
}
VOID AllocateSpinLock(PVOID c, PNDIS_SPIN_LOCK l) {
  // Spin locks bypass the NDIS library. The kernel uses the structure's address only as a key and
  // never reads or writes the structure, so a lock copied to another address counts as never
  // initialized.
  Kernel(c).InitializeSpinLock(l, "NdisAllocateSpinLock");
}
VOID FreeSpinLock(PVOID c, PNDIS_SPIN_LOCK l) {
  // Drops the kernel's record of the address; using the lock afterwards is a violation until it is
  // initialized again.
  Kernel(c).ForgetSpinLock(l, "NdisFreeSpinLock");
}
VOID AcquireSpinLock(PVOID c, PNDIS_SPIN_LOCK l) {
  // False selects the form that changes the interrupt level: taken at PASSIVE_LEVEL, the lock
  // raises it to DISPATCH_LEVEL and its release brings it back.
  Kernel(c).AcquireSpinLock(l, false, "NdisAcquireSpinLock");
}
VOID ReleaseSpinLock(PVOID c, PNDIS_SPIN_LOCK l) {
  Kernel(c).ReleaseSpinLock(l, false, "NdisReleaseSpinLock");
}
VOID DprAcquireSpinLock(PVOID c, PNDIS_SPIN_LOCK l) {
  // True leaves the level alone and requires DISPATCH_LEVEL beforehand. Acquire and release have
  // to use the same form: a lock taken the plain way at PASSIVE_LEVEL but released the Dpr way
  // would leave the processor at DISPATCH_LEVEL.
  Kernel(c).AcquireSpinLock(l, true, "NdisDprAcquireSpinLock");
}
VOID DprReleaseSpinLock(PVOID c, PNDIS_SPIN_LOCK l) {
  Kernel(c).ReleaseSpinLock(l, true, "NdisDprReleaseSpinLock");
}

// ---- Windows 9x VMM -------------------------------------------------------------------

// On a Windows NT host the import exists but reaches no VMM: the call fails as a service of
// a device that is not loaded would (carry set, EAX 0) and the verifier reports it.
VOID VxdCall(PVOID c, ULONG service_id, PVXD_REGISTERS registers) {
  // Comes first because both later branches use the register set, one to write the failure into it
  // and one to pass it by reference.
  if (registers == nullptr) {
    Host(c).Checks().Violation("VxDCall: no register set");
    return;
  }
  if (!Host(c).HasVmm()) {
    // Room for 0x, eight digits and the terminator, 11 characters in all.
    char id[16];
    std::snprintf(id, sizeof id, "0x%08X", static_cast<unsigned>(service_id));
    Host(c).Checks().Violation(std::string("VxDCall ") + id +
                               ": a Windows NT host has no virtual machine manager");
    // The function returns nothing, so failure can be told only through the registers. The carry
    // bit is added with an OR, which keeps the other flags as the caller had them.
    registers->Eax = 0;
    registers->Flags |= VXD_FLAG_CARRY;
    return;
  }
  // The register set goes by reference, so a service can leave its results where the driver reads
  // them.
  Host(c).Vmm().Call(service_id, *registers);
}

// The services themselves, bound at compile time; the table an image gets reaches them
// through the recording entries below. A constant table lets each entry call its service
// directly: the driver's every register access comes through here.
constexpr VR_IMPORT_TABLE ServiceTable() {
  // Starting from zeros matters: an entry not assigned below stays null, which is what the check
  // at the end looks for. The context stays null too, since the entries that use this table pass
  // the machine along themselves.
  VR_IMPORT_TABLE table{};
  table.Version = VR_IMPORT_TABLE_VERSION;
  table.READ_REGISTER_UCHAR = ReadRegisterUchar;
  table.READ_REGISTER_USHORT = ReadRegisterUshort;
  table.READ_REGISTER_ULONG = ReadRegisterUlong;
  table.WRITE_REGISTER_UCHAR = WriteRegisterUchar;
  table.WRITE_REGISTER_USHORT = WriteRegisterUshort;
  table.WRITE_REGISTER_ULONG = WriteRegisterUlong;
  table.READ_PORT_UCHAR = ReadPortUchar;
  table.READ_PORT_USHORT = ReadPortUshort;
  table.READ_PORT_ULONG = ReadPortUlong;
  table.WRITE_PORT_UCHAR = WritePortUchar;
  table.WRITE_PORT_USHORT = WritePortUshort;
  table.WRITE_PORT_ULONG = WritePortUlong;
  table.KeStallExecutionProcessor = StallExecutionProcessor;
  table.RtlEqualUnicodeString = EqualUnicodeString;
  table.NdisInitializeWrapper = InitializeWrapper;
  table.NdisMRegisterMiniport = RegisterMiniport;
  table.NdisTerminateWrapper = TerminateWrapper;
  table.NdisOpenConfiguration = OpenConfiguration;
  table.NdisReadConfiguration = ReadConfiguration;
  table.NdisReadNetworkAddress = ReadNetworkAddress;
  table.NdisCloseConfiguration = CloseConfiguration;
  table.NdisInitAnsiString = InitAnsiString;
  table.NdisAnsiStringToUnicodeString = AnsiStringToUnicodeString;
  table.NdisUnicodeStringToAnsiString = UnicodeStringToAnsiString;
  table.NdisMSetAttributesEx = SetAttributesEx;
  table.NdisMMapIoSpace = MapIoSpace;
  table.NdisMUnmapIoSpace = UnmapIoSpace;
  table.NdisReadPciSlotInformation = ReadPciSlotInformation;
  table.NdisWritePciSlotInformation = WritePciSlotInformation;
  table.NdisAllocateMemory = AllocateMemory;
  table.NdisFreeMemory = FreeMemory;
  table.NdisMPciAssignResources = PciAssignResources;
  table.NdisMQueryAdapterResources = QueryAdapterResources;
  table.NdisMRegisterInterrupt = RegisterInterrupt;
  table.NdisMDeregisterInterrupt = DeregisterInterrupt;
  table.NdisMRegisterAdapterShutdownHandler = RegisterShutdownHandler;
  table.NdisMDeregisterAdapterShutdownHandler = DeregisterShutdownHandler;
  table.NdisMInitializeTimer = InitializeTimer;
  table.NdisMSetPeriodicTimer = SetPeriodicTimer;
  table.NdisMCancelTimer = CancelTimer;
  table.NdisMAllocateMapRegisters = AllocateMapRegisters;
  table.NdisMFreeMapRegisters = FreeMapRegisters;
  table.NdisMAllocateSharedMemory = AllocateSharedMemory;
  table.NdisMFreeSharedMemory = FreeSharedMemory;
  table.NdisAllocatePacketPool = AllocatePacketPool;
  table.NdisFreePacketPool = FreePacketPool;
  table.NdisAllocatePacket = AllocatePacket;
  table.NdisFreePacket = FreePacket;
  table.NdisAllocateBufferPool = AllocateBufferPool;
  table.NdisFreeBufferPool = FreeBufferPool;
  table.NdisAllocateBuffer = AllocateBuffer;
  table.NdisFreeBuffer = FreeBuffer;
  table.NdisMIndicateReceivePacket = IndicateReceivePacket;
  table.NdisMSendComplete = SendComplete;
  table.NdisMSendResourcesAvailable = SendResourcesAvailable;
  table.NdisMIndicateStatus = IndicateStatus;
  table.NdisMIndicateStatusComplete = IndicateStatusComplete;
  table.NdisAllocateSpinLock = AllocateSpinLock;
  table.NdisFreeSpinLock = FreeSpinLock;
  table.NdisAcquireSpinLock = AcquireSpinLock;
  table.NdisReleaseSpinLock = ReleaseSpinLock;
  table.NdisDprAcquireSpinLock = DprAcquireSpinLock;
  table.NdisDprReleaseSpinLock = DprReleaseSpinLock;
  // Kept by hand here, in the recording entry and in BindImports, because its image side is
  // variadic and does not fit the list's macros; a change to its signature has to reach all three.
  table.NdisWriteErrorLogEntry = WriteErrorLogEntry;
  table.VxDCall = VxdCall;
  // Evaluated at compile time: an import left unbound stops the build here.
#define VR_CHECK_BOUND(ReturnType, Name, Parameters, Arguments) \
  if (table.Name == nullptr) throw std::logic_error("import " #Name " is not bound");
  // A new import therefore needs a service above and an assignment in this function besides its
  // line in the list. The throw is never reached when everything is bound; if it were, the
  // expression would no longer be constant and could not initialize kServices.
  VR_IMPORT_LIST(VR_CHECK_BOUND)
#undef VR_CHECK_BOUND
  return table;
}

// Being constexpr is what forces the evaluation during the build; with a merely const table the
// same throw could wait until the program starts.
constexpr VR_IMPORT_TABLE kServices = ServiceTable();

// The list gives arguments in parentheses, so this name followed by (a, b) becomes (c, a, b). An
// empty list would leave a stray comma, so each listed import needs at least one argument.
#define VR_PASS_CONTEXT(...) (c, __VA_ARGS__)
// Strips the parentheses from a parameter list, so that it can follow the context parameter in a
// declaration.
#define VR_UNPAREN(...) __VA_ARGS__
// The call watched (recorded, or shown to the hook) goes its own way, out of line: the
// plain call then keeps nothing across the watching, and a register access nothing across
// the device's access but what the kernel needs after it.
#define VR_RECORDING_ENTRY(ReturnType, Name, Parameters, Arguments)            \
  [[gnu::noinline]] ReturnType Watched##Name(PVOID c, VR_UNPAREN Parameters) { \
    Host(c).RecordCall(#Name);                                                 \
    return kServices.Name VR_PASS_CONTEXT Arguments;                           \
  }                                                                            \
  ReturnType Record##Name(PVOID c, VR_UNPAREN Parameters) {                    \
    if (Host(c).WatchingCalls()) [[unlikely]]                                  \
      return Watched##Name VR_PASS_CONTEXT Arguments;                          \
    return kServices.Name VR_PASS_CONTEXT Arguments;                           \
  }
// Each import gets a Watched and a Record function here. The call is recorded before its service
// runs, so calls made from inside the service come later in the record. The register entries below
// call the Watched functions, which is why this expansion has to stand before them.
VR_IMPORT_LIST(VR_RECORDING_ENTRY)
#undef VR_RECORDING_ENTRY

// The register routines' entries: the kernel's fast way, which takes no access while calls
// are watched; else, out of line, the watched way or the checked one (outside every window).
#define VR_REGISTER_READ_ENTRY(Type, Width, Name)               \
  [[gnu::noinline]] Type NotFast##Name(PVOID c, Type* r) {      \
    if (Host(c).WatchingCalls()) return Watched##Name(c, r);    \
    return kServices.Name(c, r);                                \
  }                                                             \
  Type Fast##Name(PVOID c, Type* r) {                           \
    std::uint32_t value = 0;                                    \
    if (Kernel(c).TryReadRegister(r, Width, &value)) [[likely]] \
      return static_cast<Type>(value);                          \
    return NotFast##Name(c, r);                                 \
  }
#define VR_REGISTER_WRITE_ENTRY(Type, Width, Name)                 \
  [[gnu::noinline]] VOID NotFast##Name(PVOID c, Type* r, Type v) { \
    if (Host(c).WatchingCalls()) {                                 \
      Watched##Name(c, r, v);                                      \
      return;                                                      \
    }                                                              \
    kServices.Name(c, r, v);                                       \
  }                                                                \
  VOID Fast##Name(PVOID c, Type* r, Type v) {                      \
    if (Kernel(c).TryWriteRegister(r, Width, v)) [[likely]]        \
      return;                                                      \
    NotFast##Name(c, r, v);                                        \
  }
VR_REGISTER_READ_ENTRY(UCHAR, 1, READ_REGISTER_UCHAR)
VR_REGISTER_READ_ENTRY(USHORT, 2, READ_REGISTER_USHORT)
VR_REGISTER_READ_ENTRY(ULONG, 4, READ_REGISTER_ULONG)
VR_REGISTER_WRITE_ENTRY(UCHAR, 1, WRITE_REGISTER_UCHAR)
VR_REGISTER_WRITE_ENTRY(USHORT, 2, WRITE_REGISTER_USHORT)
VR_REGISTER_WRITE_ENTRY(ULONG, 4, WRITE_REGISTER_ULONG)
#undef VR_REGISTER_READ_ENTRY
#undef VR_REGISTER_WRITE_ENTRY

VOID RecordWriteErrorLogEntry(PVOID c, NDIS_HANDLE a, NDIS_ERROR_CODE code, ULONG count,
                              const ULONG* values) {
  // Written out because the list does not produce it. It calls RecordCall each time, without first
  // asking WatchingCalls as the generated entries do.
  Host(c).RecordCall("NdisWriteErrorLogEntry");
  kServices.NdisWriteErrorLogEntry(c, a, code, count, values);
}

}  // namespace

// Builds the table by value, but the table refers to the machine by address: the machine has to
// stay in place and alive for as long as an image may call through it.
VR_IMPORT_TABLE BindImports(Machine& machine) {
  VR_IMPORT_TABLE table{};
  table.Version = VR_IMPORT_TABLE_VERSION;
  table.Context = &machine;
#define VR_BIND_RECORDING(ReturnType, Name, Parameters, Arguments) table.Name = Record##Name;
  // Binds each listed import to its Record entry, the register routines included for the moment.
  VR_IMPORT_LIST(VR_BIND_RECORDING)
#undef VR_BIND_RECORDING
  table.NdisWriteErrorLogEntry = RecordWriteErrorLogEntry;
  // These six replace the Record entries just bound, so they have to come after the list. A read
  // inside a window ends in TryReadRegister; one outside fails there with nothing done, then goes
  // through NotFast to the checked service, which reports the violation and returns all ones.
  // While calls are watched the fast limits are 0, so even a good access reaches NotFast and is
  // recorded.
  table.READ_REGISTER_UCHAR = FastREAD_REGISTER_UCHAR;
  table.READ_REGISTER_USHORT = FastREAD_REGISTER_USHORT;
  table.READ_REGISTER_ULONG = FastREAD_REGISTER_ULONG;
  table.WRITE_REGISTER_UCHAR = FastWRITE_REGISTER_UCHAR;
  table.WRITE_REGISTER_USHORT = FastWRITE_REGISTER_USHORT;
  table.WRITE_REGISTER_ULONG = FastWRITE_REGISTER_ULONG;
  return table;
}

}  // namespace vr
