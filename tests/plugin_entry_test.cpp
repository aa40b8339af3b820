// The library as the collector sees it: its entry, its providers, the
// devices they make, the record's byte layout and the virtual-table slots.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "device/kestrel_tmd.h"
#include "tests/support/device_test.h"

namespace {

using harness::DeviceTest;

// Both result vectors stay alive until the end of the test. The address comparison relies on that,
// since a provider that was already freed could have its address reused by the next one.
TEST(Providers, EachCallReturnsOneNewProvider) {
  auto first = harness::get_providers()();
  auto second = harness::get_providers()();
  ASSERT_EQ(1u, first.size());
  ASSERT_EQ(1u, second.size());
  ASSERT_TRUE(first[0]);
  EXPECT_NE(first[0].get(), second[0].get());
  // The collector gets at create() by this same cast, so the object's dynamic type has to be a
  // SMDSPDeviceProvider and not just any provider base.
  EXPECT_NE(nullptr, dynamic_cast<SMDSPDeviceProvider*>(first[0].get()));
}

TEST(Providers, DevicesAreDistinctAndOutliveTheirProvider) {
  RecordingBackend host;
  host_runtime::install_backend(&host);
  std::unique_ptr<SMDSPDevice> a, b;
  {
    // The vector owns its provider and dies with this block, while a and b live on outside it. The
    // later calls on them would fail if a device leaned on its provider.
    auto providers = harness::get_providers()();
    auto* factory = dynamic_cast<SMDSPDeviceProvider*>(providers[0].get());
    a.reset(factory->create());
    b.reset(factory->create());
  }
  ASSERT_NE(a.get(), b.get());
  EXPECT_EQ("kestrel_tmd", a->DeviceType());
  EXPECT_EQ("kestrel_tmd", b->DeviceType());
  harness::StdoutCapture quiet;
  EXPECT_EQ(1, a->RefreshStatus());
  // Just one of the two devices was refreshed, so a single read shows that b took no part in it.
  EXPECT_EQ(1u, host.count(CallKind::kRead));
  // The backend is a local object and the runtime holds a bare pointer to it, so the pointer is
  // withdrawn before the object goes out of scope.
  host_runtime::install_backend(nullptr);
}

class NewDevice : public DeviceTest {};

TEST_F(NewDevice, HasItsDefaults) {
  EXPECT_EQ("kestrel_tmd", device->DeviceType());
  EXPECT_EQ(9600, device->baud_rate_);
  EXPECT_EQ(1, device->modbus_option_);
  EXPECT_FALSE(device->data_ready_);
  EXPECT_EQ(0u, device->DataId());

  // The record is all zeros until a round stamps it.
  std::vector<unsigned char> zeros(harness::kRecordSize, 0);
  // Loading a whole record counts as a completed round, so the device hands the record to the
  // host, which is where last_record finds it.
  ASSERT_EQ(1, device->LoadFromCache(zeros.data(), static_cast<int>(zeros.size())));
  auto handed = last_record();
  ASSERT_EQ(harness::kRecordSize, handed.size());
  // The first 324 bytes are the data id (4) and 16 channels of 10 two-byte points (320). The 7
  // bytes after them are the time stamp, which the load itself fills in, so they are left out of
  // the comparison.
  EXPECT_TRUE(std::all_of(handed.begin(), handed.begin() + 324, [](auto b) { return b == 0; }));
}

TEST_F(NewDevice, StartsWithNoWriteResultAndAnEmptyView) {
  EXPECT_EQ(-1, write_result());
  EXPECT_EQ("null\n", export_view());
}

// The leak check runs this test under valgrind as well.
TEST_F(NewDevice, IsDestroyedCleanlyWithoutEverPolling) {
  // The middle device also goes through InitSetting with a null document; the other two are
  // destroyed straight after creation.
  for (int i = 0; i < 3; ++i) {
    auto idle = harness::create_device();
    if (i == 1) idle->InitSetting(Json::Value());
    // Creation and settings may print or call the host. Dropping that here leaves just the effects
    // of the destructor for the two checks below.
    out->take();
    host.clear();
    idle.reset();
    EXPECT_TRUE(host.calls().empty()) << "destruction calls nothing of the framework";
    EXPECT_EQ("", out->take());
  }
}

TEST(Record, LayoutIsTheStoredByteFormat) {
  // 4 bytes of data id, 320 of points and 7 of time stamp make 331. The odd size holds only for a
  // packed struct, as padding at the end would round it up.
  EXPECT_EQ(331u, sizeof(KESTREL_TMD_Data_t));
  KESTREL_TMD_Data_t record{};
  auto* bytes = reinterpret_cast<unsigned char*>(&record);
  // The last point sits at 4 + (15 * 10 + 9) * 2 = 322. Its low byte 0x34 comes first, so the
  // stored format is little-endian.
  record.channel[15][9] = 0x1234;
  EXPECT_EQ(0x34, bytes[322]);
  EXPECT_EQ(0x12, bytes[323]);
  record.update_time.year = 2024;
  // 2024 is 0x07E8, so byte 324 holds 0xE8 and byte 325 holds 0x07. The stamp therefore begins
  // directly behind the last point.
  EXPECT_EQ(2024 & 0xff, bytes[324]);
  EXPECT_EQ(2024 >> 8, bytes[325]);
}

class RecordBytes : public DeviceTest {};

TEST_F(RecordBytes, NegativeTemperatureKeepsItsSign) {
  auto readings = harness::distinct_readings();
  // -500 is 0xFE0C in 16-bit two's complement, which gives 0x0C and 0xFE at offsets 4 and 5, right
  // behind the data id.
  readings[0][0] = -500;
  // The last point takes a value with two different bytes, so a swapped byte order would show at
  // offsets 322 and 323.
  readings[15][9] = 0x0A0B;
  run_round(readings);
  const auto record = last_record();
  ASSERT_EQ(harness::kRecordSize, record.size());
  EXPECT_EQ(0x0C, record[4]);
  EXPECT_EQ(0xFE, record[5]);
  EXPECT_EQ(-500, harness::record_point(record, 1, 1));
  EXPECT_EQ(0x0B, record[322]);
  EXPECT_EQ(0x0A, record[323]);
}

// Slot index of a virtual member function, from the ABI's pointer-to-member
// form: x86-64 keeps 1 + the byte offset in the pointer, 32-bit ARM keeps the
// offset and marks virtual pointers in the low bit of the adjustment.
template <typename Pmf>
long vtable_slot(Pmf pmf) {
  struct Representation {
    std::ptrdiff_t ptr;
    std::ptrdiff_t adj;
  };
  // The copy below needs both sides to have the same size. A compiler with another member-pointer
  // layout stops here at build time instead of giving wrong slot numbers.
  static_assert(sizeof(Pmf) == sizeof(Representation), "Itanium C++ ABI member pointer");
  Representation rep;
  // Copying the bytes is the defined way to look inside a member pointer, since no cast leads from
  // it to a struct.
  std::memcpy(&rep, &pmf, sizeof rep);
#if defined(__arm__)
  // -1 stands for a function that is not virtual. Expected slots start at 0, so such a function
  // fails its comparison.
  if ((rep.adj & 1) == 0) return -1;
  return static_cast<long>(rep.ptr / static_cast<std::ptrdiff_t>(sizeof(void*)));
#else
  if ((rep.ptr & 1) == 0) return -1;
  // For slot 3 on x86-64 the byte offset is 24 and the pointer holds 25, so (25 - 1) / 8 gives 3
  // again.
  return static_cast<long>((rep.ptr - 1) / static_cast<std::ptrdiff_t>(sizeof(void*)));
#endif
}

// A caller compiled against the interface finds a virtual function by its slot number alone.
// Moving, adding or removing a virtual declaration shifts the slots behind it, and such a caller
// would then run the wrong function. The casts in the table pick one of the two LoadFromCache
// overloads, whose address would otherwise be ambiguous.
TEST(VirtualTable, SlotsFollowTheCollectorsOrder) {
  using D = KESTREL_TMD;
  struct Slot {
    const char* name;
    long index;
    long expected;
  };
  // Slots 8 and 9 hold the complete and the deleting destructor.
  const Slot slots[] = {
      {"Get_Value", vtable_slot(&D::Get_Value), 0},
      {"LoadFromCache(string)",
       vtable_slot(static_cast<int (D::*)(const std::string&)>(&D::LoadFromCache)), 1},
      {"LoadFromCache(bytes)",
       vtable_slot(static_cast<int (D::*)(const unsigned char*, int)>(&D::LoadFromCache)), 2},
      {"DataId", vtable_slot(&D::DataId), 3},
      {"DeviceType", vtable_slot(&D::DeviceType), 4},
      {"DeviceIoControl", vtable_slot(&D::DeviceIoControl), 5},
      {"RoundDone", vtable_slot(&D::RoundDone), 6},
      {"UseControllerDb", vtable_slot(&D::UseControllerDb), 7},
      {"Reset", vtable_slot(&D::Reset), 10},
      {"InitV", vtable_slot(&D::InitV), 11},
      {"Init", vtable_slot(&D::Init), 12},
      {"InitSetting", vtable_slot(&D::InitSetting), 13},
      {"IsSupportDevice", vtable_slot(&D::IsSupportDevice), 14},
      {"GetChildVDevice", vtable_slot(&D::GetChildVDevice), 15},
      {"GetAllChildVDevices", vtable_slot(&D::GetAllChildVDevices), 16},
      {"SendSP", vtable_slot(&D::SendSP), 17},
      {"SendDelayData", vtable_slot(&D::SendDelayData), 18},
      {"SendDoData", vtable_slot(&D::SendDoData), 19},
      {"ReadDi", vtable_slot(&D::ReadDi), 20},
      {"ReadAi", vtable_slot(&D::ReadAi), 21},
      {"Get_SP_Value", vtable_slot(&D::Get_SP_Value), 22},
      {"RefreshStatus", vtable_slot(&D::RefreshStatus), 23},
      {"process", vtable_slot(&D::process), 24},
      {"IsProcessing", vtable_slot(&D::IsProcessing), 25},
      {"IsStalled", vtable_slot(&D::IsStalled), 26},
      {"SendData", vtable_slot(&D::SendData), 27},
      {"SendParityData", vtable_slot(&D::SendParityData), 28},
      {"OpenPort", vtable_slot(&D::OpenPort), 29},
      {"ClosePort", vtable_slot(&D::ClosePort), 30},
      {"process_payload", vtable_slot(&D::process_payload), 31},
      {"on_error", vtable_slot(&D::on_error), 32},
      {"RunCheckThreshold", vtable_slot(&D::RunCheckThreshold), 33},
      {"GenJsonData", vtable_slot(&D::GenJsonData), 34},
  };
  for (const auto& slot : slots) EXPECT_EQ(slot.expected, slot.index) << slot.name;
}

// Library form, read from the built file.
std::string run(const std::string& command) {
  // Stays empty when the pipe cannot be opened, so the callers' searches for expected text then
  // fail rather than pass unnoticed.
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
  pclose(pipe);
  return text;
}

// Collects the word at position field, counted from 0, of each line that contains the marker. An
// empty marker accepts every line, and a line with too few words adds nothing.
std::vector<std::string> column(const std::string& text, const std::string& marker, int field) {
  std::vector<std::string> values;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!marker.empty() && line.find(marker) == std::string::npos) continue;
    std::istringstream words(line);
    std::string word;
    for (int i = 0; i <= field && (words >> word); ++i) {
      if (i == field) values.push_back(word);
    }
  }
  return values;
}

TEST(LibraryForm, NeedsOnlyTheCppRunTime) {
  const auto dynamic = run("readelf -dW '" + harness::plugin_path() + "'");
  // Without this check a failed readelf would give no lines, and the loop below would pass without
  // having looked at a single library.
  ASSERT_NE(std::string::npos, dynamic.find("(NEEDED)")) << dynamic;
  const std::set<std::string> allowed = {"[libc.so.6]", "[libm.so.6]", "[libstdc++.so.6]",
                                         "[libgcc_s.so.1]"};
  // A line reads "0x... (NEEDED) Shared library: [libc.so.6]", so word 4 is the name with its
  // brackets, which is why the allowed names carry them too.
  for (const auto& library : column(dynamic, "(NEEDED)", 4)) {
    EXPECT_TRUE(allowed.count(library)) << library;
  }
}

TEST(LibraryForm, ExportsOnlyGetProvidersWithCLinkage) {
  const auto symbols = run("readelf --dyn-syms -W '" + harness::plugin_path() + "'");
  std::istringstream lines(symbols);
  bool found = false;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    // A symbol row has eight words. The table's title, blank lines and the nameless first symbol
    // have fewer and are passed over here.
    if (!(fields >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
    // UND marks a symbol the library imports, and "Ndx" is the heading row, which also has eight
    // words. Local symbols are not visible to other libraries.
    if (ndx == "UND" || ndx == "Ndx" || (bind != "GLOBAL" && bind != "WEAK")) continue;
    if (name == "get_providers") {
      found = true;
      continue;
    }
    // rfind with position 0 can match only at the start of the name. C++ mangled names begin with
    // _Z and give 0; a second name with C linkage gives npos and fails.
    EXPECT_EQ(0u, name.rfind("_Z", 0)) << "exported with C linkage: " << name;
  }
  EXPECT_TRUE(found) << symbols;
}

// The file's form as the collector's loader sees it: the board takes only
// 32-bit ARM code with floating-point arguments in VFP registers, the
// convention of every other library there.
struct MachineForm {
  // Null means that nothing is expected for this machine, and the test is then skipped.
  const char* elf_class;
  const char* machine;
  // Pieces of text that must occur somewhere in the Flags line, whose other contents do not
  // matter.
  std::vector<std::string> header_flags;
  std::vector<std::string> attributes;
};

// The choice is made by the target the test is compiled for. On x86-64 both lists are empty, so
// class and machine are the whole check there.
MachineForm expected_form() {
#if defined(__arm__)
  return {"ELF32", "ARM", {"Version5 EABI", "hard-float ABI"}, {"Tag_ABI_VFP_args: VFP registers"}};
#elif defined(__x86_64__)
  return {"ELF64", "Advanced Micro Devices X86-64", {}, {}};
#else
  return {nullptr, nullptr, {}, {}};
#endif
}

// The value of a "Name:   value" line of readelf's file header.
std::string header_field(const std::string& header, const std::string& name) {
  std::istringstream lines(header);
  for (std::string line; std::getline(lines, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto start = line.find_first_not_of(' ');
    // The full text between the indentation and the colon has to match, so "Version" does not pick
    // up the "ABI Version" line.
    if (line.compare(start, colon - start, name) != 0) continue;
    // A line that ends at its colon yields an empty string, the same result as for a field that
    // does not occur.
    const auto value = line.find_first_not_of(' ', colon + 1);
    return value == std::string::npos ? std::string() : line.substr(value);
  }
  return {};
}

TEST(LibraryForm, IsBuiltForTheMachineThatLoadsIt) {
  const auto expected = expected_form();
  if (expected.elf_class == nullptr) GTEST_SKIP() << "no expected file form for this machine";
  const auto header = run("readelf -hW '" + harness::plugin_path() + "'");
  EXPECT_EQ(expected.elf_class, header_field(header, "Class")) << header;
  EXPECT_EQ(expected.machine, header_field(header, "Machine")) << header;
  const auto flags = header_field(header, "Flags");
  for (const auto& flag : expected.header_flags) {
    EXPECT_NE(std::string::npos, flags.find(flag)) << flag << " not in " << flags;
  }
  const auto attributes = run("readelf -A '" + harness::plugin_path() + "'");
  for (const auto& attribute : expected.attributes) {
    EXPECT_NE(std::string::npos, attributes.find(attribute)) << attribute << '\n' << attributes;
  }
}

TEST(LibraryForm, NothingOfTheDriverRunsAtLoad) {
  // A second copy of the file loads as a library of its own, so its
  // load-time initialisers run here, under the recording host.
  char directory[] = "/tmp/tmd-load-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so the template has to be a writable
  // array.
  ASSERT_NE(nullptr, mkdtemp(directory));
  const std::string copy = std::string(directory) + "/kestrel_tmd.so";
  ASSERT_EQ(0, std::system(("cp '" + harness::plugin_path() + "' '" + copy + "'").c_str()));
  RecordingBackend host;
  host_runtime::install_backend(&host);
  std::string printed;
  void* library = nullptr;
  {
    // The capture ends with this block, before the assertions, so that their own messages reach
    // the real output.
    harness::StdoutCapture out;
    // RTLD_NOW resolves the symbols during the load, so an unresolved one shows up as a null
    // handle here and not at some later call.
    library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    printed = out.take();
  }
  host_runtime::install_backend(nullptr);
  ASSERT_NE(nullptr, library) << dlerror();
  EXPECT_TRUE(host.calls().empty());
  EXPECT_EQ("", printed);
  EXPECT_NE(nullptr, dlsym(library, kGetProvidersSymbol));
  // The file goes first because rmdir refuses a directory that is not empty. The loaded library
  // stays mapped without it.
  std::remove(copy.c_str());
  rmdir(directory);
}

}  // namespace
