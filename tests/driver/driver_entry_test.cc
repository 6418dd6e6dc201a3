// Loading the driver: registration of its NDIS 4.0 handler table, and a refused one.
#include <gtest/gtest.h>

#include "support/driver_harness.h"

namespace vr::test {
namespace {

// The handlers have different function types, so they are reduced to plain addresses that can be
// compared with what the symbol lookup returns.
template <typename Handler>
void* Address(Handler handler) {
  return reinterpret_cast<void*>(handler);
}

TEST(DriverEntry, RegistersASerializedNdis40MiniportWithItsHandlerTable) {
  auto machine = BootMachine({});
  // An assertion, since the next line dereferences the optional.
  ASSERT_TRUE(machine->Ndis().Registered().has_value());
  const NDIS_MINIPORT_CHARACTERISTICS& chars = *machine->Ndis().Registered();
  kernel::DriverImage& image = machine->Driver();

  EXPECT_EQ(chars.MajorNdisVersion, 4);
  EXPECT_EQ(chars.MinorNdisVersion, 0);
  EXPECT_EQ(chars.Reserved, 0u);
  EXPECT_EQ(chars.CheckForHangHandler, nullptr);
  EXPECT_EQ(chars.ReconfigureHandler, nullptr);
  // Sends go through SendPacketsHandler, which NDIS 4.0 added, so the single-packet handler stays
  // empty.
  EXPECT_EQ(chars.SendHandler, nullptr);
  EXPECT_EQ(chars.AllocateCompleteHandler, nullptr);

  const std::pair<void*, const char*> handlers[] = {
      {Address(chars.DisableInterruptHandler), "TarvoDisableInterrupt"},
      {Address(chars.EnableInterruptHandler), "TarvoEnableInterrupt"},
      {Address(chars.HaltHandler), "TarvoHalt"},
      {Address(chars.HandleInterruptHandler), "TarvoHandleInterrupt"},
      {Address(chars.InitializeHandler), "TarvoInitialize"},
      {Address(chars.ISRHandler), "TarvoIsr"},
      {Address(chars.QueryInformationHandler), "TarvoQueryInformation"},
      {Address(chars.ResetHandler), "TarvoReset"},
      {Address(chars.SetInformationHandler), "TarvoSetInformation"},
      {Address(chars.TransferDataHandler), "TarvoTransferData"},
      {Address(chars.ReturnPacketHandler), "TarvoReturnPacket"},
      {Address(chars.SendPacketsHandler), "TarvoSendPackets"},
  };
  for (const auto& [registered, name] : handlers) {
    EXPECT_EQ(registered, image.FindSymbol(name)) << name;
    // If a handler were unset and its symbol not found, two null pointers would compare equal
    // above; this check rules that out.
    EXPECT_NE(registered, nullptr) << name;
  }
  EXPECT_EQ(machine->Ndis().OpenWrappers(), 1u);
  EXPECT_NE(image.Data<NDIS_HANDLE>("WrapperHandle"), nullptr);
  ExpectCleanRun(*machine);
}

class RefusedRegistration : public testing::TestWithParam<NDIS_STATUS> {};

TEST_P(RefusedRegistration, ReturnsStatusUnsuccessfulAndLeavesNoWrapper) {
  // The machine is built and loaded in separate steps because the refusal must be in place before
  // the driver's entry routine runs. BootMachine would already have loaded it.
  Machine machine(MachineSpec{});
  machine.Ndis().RefuseRegistration(GetParam());
  NTSTATUS status = machine.LoadDriver(DriverImagePath());
  // The driver returns this one status whatever NDIS answered. NTSTATUS is signed, hence the cast
  // before comparing with the unsigned constant.
  EXPECT_EQ(static_cast<ULONG>(status), 0xC0000001u);
  // The wrapper was opened before registration was refused, so the driver has to close it again on
  // its way out.
  EXPECT_EQ(machine.Ndis().OpenWrappers(), 0u);
  EXPECT_FALSE(machine.Ndis().Registered().has_value());
  ExpectCleanRun(machine);
}

INSTANTIATE_TEST_SUITE_P(WhateverNdisSays, RefusedRegistration,
                         testing::Values(NDIS_STATUS_FAILURE, NDIS_STATUS_RESOURCES,
                                         NDIS_STATUS_BAD_VERSION, NDIS_STATUS_BAD_CHARACTERISTICS));

TEST(DriverEntry, AFailedWrapperInitializationDoesNotRegister) {
  Machine machine(MachineSpec{});
  // This fails one step earlier than a refused registration: there is no wrapper yet, so the
  // driver must stop without trying to register and has nothing to close.
  machine.Faults().FailCall("NdisInitializeWrapper");
  EXPECT_EQ(static_cast<ULONG>(machine.LoadDriver(DriverImagePath())), 0xC0000001u);
  EXPECT_FALSE(machine.Ndis().Registered().has_value());
  EXPECT_EQ(machine.Ndis().OpenWrappers(), 0u);
  ExpectCleanRun(machine);
}

TEST(DriverEntry, EveryBootLoadsAFreshImage) {
  auto first = BootMachine({});
  auto second = BootMachine({});
  auto& first_table =
      first->Driver().Data<TARVO_RESOURCE_ENTRY[TARVO_MAX_ADAPTERS]>("ResourceTable");
  auto& second_table =
      second->Driver().Data<TARVO_RESOURCE_ENTRY[TARVO_MAX_ADAPTERS]>("ResourceTable");
  EXPECT_NE(&first_table, &second_table) << "two machines share one copy of the driver";
  // Differing addresses show two tables; the write shows that a claim in one does not appear in
  // the other. The entry is then set back to 0, its free state.
  first_table[0].IoBase = 0x300;
  EXPECT_EQ(second_table[0].IoBase, 0u);
  first_table[0].IoBase = 0;
}

}  // namespace
}  // namespace vr::test
