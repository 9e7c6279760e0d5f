// The gdb protocol layer on a board, without sockets: a table of packets and their answers, the
// framing (acknowledgements, checksums, escapes, no-ack mode), and the stops of a board that
// runs for the client (breakpoints, watchpoints, Ctrl-C, steps into interrupts, a halt).
#include "host/gdb/gdb_stub.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "board/run_files.h"
#include "board/s3cev40.h"

namespace ev40::host::gdb {
namespace {

constexpr uint32_t kCode = 0x0c000000;  // SDRAM
constexpr uint32_t kData = 0x0c010000;

std::string frame(const std::string& payload) {
  unsigned sum = 0;
  for (unsigned char c : payload) sum += c;
  char tail[4];
  std::snprintf(tail, sizeof tail, "#%02x", sum & 0xff);
  return "$" + payload + tail;
}

class GdbStubTest : public ::testing::Test {
 protected:
  GdbStubTest() : stub_(board_, [this](std::string_view bytes) { sent_ += bytes; }) {
    stub_.attach();
    core().set_cpsr(0xd3);  // supervisor, IRQ and FIQ off
    core().set_reg(15, kCode);
  }

  cpu::Arm7tdmi& core() { return board_.machine().cpu(); }
  void program(std::initializer_list<uint32_t> words, uint32_t at = kCode) {
    for (uint32_t word : words) {
      board_.machine().bus().poke_memory(at, &word, 4);
      at += 4;
    }
  }
  uint32_t word_at(uint32_t address) {
    uint32_t value = 0;
    board_.machine().bus().read_memory(address, &value, 4);
    return value;
  }

  // Feeds raw bytes; returns the payloads of the packets sent back (acknowledgements dropped).
  std::vector<std::string> feed(const std::string& bytes) {
    sent_.clear();
    stub_.receive(bytes);
    return packets();
  }
  std::vector<std::string> packets() {
    std::vector<std::string> out;
    for (size_t at = sent_.find('$'); at != std::string::npos; at = sent_.find('$', at + 1))
      out.push_back(sent_.substr(at + 1, sent_.find('#', at) - at - 1));
    return out;
  }
  // The one answer to a packet ("<none>" when there is none).
  std::string ask(const std::string& payload) {
    const auto replies = feed(frame(payload));
    return replies.empty() ? "<none>" : replies.back();
  }
  // `monitor COMMAND`: the console packet of its words, then its answer.
  std::vector<std::string> monitor(const std::string& command) {
    std::string hex;
    for (unsigned char c : command) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", c);
      hex += two;
    }
    return feed(frame("qRcmd," + hex));
  }
  // The words of a console packet ("O" and hex).
  static std::string text(const std::string& o_packet) {
    std::string out;
    for (size_t i = 1; i + 1 < o_packet.size(); i += 2) out += static_cast<char>(std::stoi(o_packet.substr(i, 2), nullptr, 16));
    return out;
  }
  // What the session does while the board runs: slices until the board is stopped or `limit`.
  std::vector<std::string> run_for(sim::Time limit) {
    sent_.clear();
    sim::Machine& machine = board_.machine();
    const sim::Time end = machine.now() + limit;
    while (board_.state() != board::MachineState::Stopped && machine.now() < end) {
      machine.run_until(std::min(end, machine.now() + sim::kMillisecond));
      stub_.service();
    }
    return packets();
  }

  board::S3cev40 board_;
  std::string sent_;
  GdbStub stub_;
};

TEST_F(GdbStubTest, PacketsAndTheirAnswers) {
  core().set_reg(0, 0x11223344);
  core().set_reg(13, 0x0c7f0000);
  core().set_spsr(0x600000d3);
  core().set_banked_reg(cpu::Mode::Irq, 13, 0x0c7ff000);
  core().set_banked_spsr(cpu::Mode::Irq, 0x20000053);
  program({0xe1a00000}, kData);  // a nop as data
  struct Case {
    std::string packet, answer;
  };
  const Case cases[] = {
      {"?", "S05"},
      {"qSupported:multiprocess+;swbreak+;xmlRegisters=arm",
       "PacketSize=1000;qXfer:features:read+;qXfer:libraries:read+;QStartNoAckMode+;swbreak+;hwbreak+;"
       "vContSupported+;ReverseStep+;ReverseContinue+"},
      {"bs", "T05replaylog:begin;"},  // at the start of the history: attached just now
      {"bc", "T05replaylog:begin;"},
      {"bx", ""},
      {"p0", "44332211"},
      {"pd", "00007f0c"},
      {"pf", "0000000c"},
      {"p19", "d3000000"},  // cpsr: supervisor, I and F
      {"p10", "E01"},       // 16..24: no such registers here
      // 26 on: the current mode's SPSR, each mode's, each bank's r8-r14 (target.xml names them).
      {"p1a", "d3000060"},  // spsr, supervisor's
      {"p1c", "53000020"},  // spsr_irq
      {"p2e", "00f07f0c"},  // r13_irq
      {"p30", "00007f0c"},  // r13_svc: the current sp
      {"P31=44332211", "OK"},  // r14_svc: the current lr
      {"pe", "44332211"},
      {"P2f=04030201", "OK"},  // r14_irq
      {"p2f", "04030201"},
      {"p36", "E01"},
      {"pzz", "E01"},
      {"P1=78563412", "OK"},
      {"p1", "78563412"},
      {"P1=785634", "E01"},
      {"P40=00000000", "E01"},
      {"mc010000,4", "0000a0e1"},
      {"mc010002,3", "a0e100"},  // odd sizes and addresses, byte by byte
      {"m30000000,4", "E01"},    // nothing there
      {"mc7ffffe,4", "0000"},    // up to the end of SDRAM, then a gap: what could be read
      {"mc010000", "E01"},
      {"mc010000,zz", "E01"},
      {"mffffffff,2", "E01"},  // wraps past 4 GB
      {"mc010000,2000", "E01"},  // more than a packet holds
      {"Mc010000,2:abcd", "OK"},
      {"mc010000,4", "abcda0e1"},
      {"Mc010000,2:abc", "E01"},
      {"Mc010000,3:abcd", "E01"},
      {"M30000000,1:00", "E01"},
      {"Xc010000,0:", "OK"},  // gdb's probe for X
      {"Z0,c000000,4", "OK"},
      {"z0,c000000,4", "OK"},
      {"Z1,c000000,2", "OK"},
      {"z1,c000000,2", "OK"},
      {"Z2,c010000,4", "OK"},
      {"z2,c010000,4", "OK"},
      {"Z2,c010000,0", "E01"},
      {"Z9,c010000,4", ""},  // a kind not supported
      {"Z0,zz,4", "E01"},
      {"Z0", "E01"},
      {"vCont?", "vCont;c;C;s;S"},
      {"vCont;x", "E01"},
      {"vCont;", "E01"},
      {"Hg0", "OK"},
      {"qAttached", "1"},
      {"qC", "QC1"},
      {"qXfer:features:read:other.xml:0,100", "E00"},
      {"qXfer:features:read:target.xml:zz", "E01"},
      {"qXfer:features:read:target.xml:10000,100", "l"},
      {"G00", "E01"},
      {"qSomethingNew", ""},
      {"", "E01"},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.packet), c.answer) << c.packet;
}

TEST_F(GdbStubTest, RegistersOfTheCurrentModeAndTheThumbBit) {
  core().set_banked_reg(cpu::Mode::Irq, 13, 0x0c7ff000);
  core().set_reg(13, 0x0c7fa000);
  std::string g = ask("g");
  ASSERT_EQ(g.size(), 17u * 8);
  EXPECT_EQ(g.substr(13 * 8, 8), "00a07f0c");
  EXPECT_EQ(g.substr(16 * 8, 8), "d3000000");
  // The CPSR first: an IRQ mode CPSR brings in IRQ's sp.
  EXPECT_EQ(ask("P19=d2000000"), "OK");
  EXPECT_EQ(ask("pd"), "00f07f0c");
  // G writes the CPSR, then r0..r15 of the mode it names.
  g = ask("g");
  g.replace(0, 8, "efbeadde");
  g.replace(16 * 8, 8, "f3000000");  // Thumb, supervisor
  g.replace(15 * 8, 8, "02000c0c");  // pc 0x0c0c0002
  EXPECT_EQ(ask("G" + g), "OK");
  EXPECT_TRUE(core().thumb());
  EXPECT_EQ(core().mode(), cpu::Mode::Supervisor);
  EXPECT_EQ(core().reg(0), 0xdeadbeefu);
  EXPECT_EQ(core().reg(15), 0x0c0c0002u);
  EXPECT_EQ(core().reg(13), 0x0c7ff000u);  // the value g gave for sp, now supervisor's
  EXPECT_EQ(core().banked_reg(cpu::Mode::Irq, 13), 0x0c7ff000u);
}

TEST_F(GdbStubTest, TargetDescriptionComesInPieces) {
  std::string xml;
  for (uint32_t offset = 0;;) {
    char request[64];
    std::snprintf(request, sizeof request, "qXfer:features:read:target.xml:%x,40", offset);
    const std::string reply = ask(request);
    ASSERT_FALSE(reply.empty());
    xml += reply.substr(1);
    offset += static_cast<uint32_t>(reply.size() - 1);
    if (reply[0] == 'l') break;
    ASSERT_EQ(reply[0], 'm');
    ASSERT_EQ(reply.size(), 0x41u);
  }
  EXPECT_NE(xml.find("<feature name=\"org.gnu.gdb.arm.core\">"), std::string::npos);
  for (const char* reg : {"\"r0\"", "\"r12\"", "\"sp\"", "\"lr\"", "\"pc\"", "\"cpsr\" bitsize=\"32\" regnum=\"25\""})
    EXPECT_NE(xml.find(reg), std::string::npos) << reg;
  EXPECT_NE(xml.find("<osabi>none</osabi>"), std::string::npos);
  EXPECT_NE(xml.find("<reg name=\"spsr\" bitsize=\"32\" group=\"system\" regnum=\"26\"/>"), std::string::npos);
  for (const char* reg : {"\"spsr_fiq\"", "\"spsr_und\"", "\"r8_usr\"", "\"r14_fiq\"", "\"r13_irq\"", "\"r14_und\""})
    EXPECT_NE(xml.find(reg), std::string::npos) << reg;
}

TEST_F(GdbStubTest, FramingAcksChecksumsEscapesAndNoAckMode) {
  sent_.clear();
  stub_.receive(frame("?"));
  EXPECT_EQ(sent_, std::string(1, '+').append(frame("S05")));
  // A bad checksum is refused; gdb sends it again.
  sent_.clear();
  stub_.receive("$?#00");
  EXPECT_EQ(sent_, "-");
  sent_.clear();
  stub_.receive("$?#zz");
  EXPECT_EQ(sent_, "-");
  // A '-' from the client asks for the last packet again.
  sent_.clear();
  stub_.receive("-");
  EXPECT_EQ(sent_, frame("S05"));
  // In pieces, and after a packet cut off by a new '$'.
  sent_.clear();
  const std::string p = frame("p19");
  stub_.receive("$p0" + p.substr(0, 2));
  stub_.receive(p.substr(2));
  EXPECT_EQ(packets(), std::vector<std::string>{"d3000000"});
  // X: binary data with '}' escapes ('#' 0x23 as "}\x03", '}' 0x7d as "}]").
  EXPECT_EQ(ask(std::string("Xc010000,4:a}\x03}]b")), "OK");
  EXPECT_EQ(word_at(kData), 0x627d2361u);
  // Too long for a packet: an error, and the next packet is served.
  EXPECT_EQ(ask("m" + std::string(3 * GdbStub::kPacketSize, '0')), "E01");
  EXPECT_EQ(ask("?"), "S05");
  // No-ack mode: acknowledged once, then nothing but answers; a bad checksum is an error.
  EXPECT_EQ(feed(frame("QStartNoAckMode")), std::vector<std::string>{"OK"});
  sent_.clear();
  stub_.receive(frame("?"));
  EXPECT_EQ(sent_, frame("S05"));
  EXPECT_EQ(feed("$?#00"), std::vector<std::string>{"E01"});
}

TEST_F(GdbStubTest, MemoryReadsPeekDevicesWithoutSideEffects) {
  // UART0 at 14400 baud from the 8 MHz crystal, one byte in its receive FIFO.
  sim::SystemBus& bus = board_.machine().bus();
  bus.write(0x01d00008, cpu::Width::Word, 1, false);   // UFCON0: FIFOs on
  bus.write(0x01d00000, cpu::Width::Word, 3, false);   // ULCON0: 8N1
  bus.write(0x01d00028, cpu::Width::Word, 34, false);  // UBRDIV0
  bus.write(0x01d00004, cpu::Width::Word, 5, false);   // UCON0: polled
  program({0xeafffffe});                               // b .
  board_.uart0_send('A');
  board_.machine().run_until(board_.machine().now() + 5 * sim::kMillisecond);
  ASSERT_EQ(ask("m1d00018,4"), "01000000");  // UFSTAT0: one byte
  EXPECT_EQ(ask("m1d00024,1"), "41");         // URXH0
  EXPECT_EQ(ask("m1d00024,1"), "41");
  EXPECT_EQ(ask("m1d00018,4"), "01000000");  // still there
  // A write to a device register is a store, as the core's would be.
  EXPECT_EQ(ask("M1d00028,4:23000000"), "OK");
  EXPECT_EQ(ask("m1d00028,4"), "23000000");
}

TEST_F(GdbStubTest, ContinueStopsAtABreakpointAndGoesOnFromIt) {
  program({0xe3a00000,    // mov r0, #0
           0xe2800001,    // loop: add r0, r0, #1
           0xeafffffd});  // b loop
  EXPECT_EQ(ask("Z0,c000004,4"), "OK");
  EXPECT_EQ(ask("c"), "<none>");
  EXPECT_TRUE(stub_.running());
  EXPECT_EQ(run_for(sim::kSecond), std::vector<std::string>{"T05swbreak:;"});
  EXPECT_EQ(core().reg(15), kCode + 4);
  EXPECT_EQ(core().reg(0), 0u);
  EXPECT_EQ(board_.state(), board::MachineState::Stopped);
  // Held: virtual time stands still however long the session serves.
  const sim::Time held = board_.machine().now();
  EXPECT_TRUE(run_for(sim::kSecond).empty());
  EXPECT_EQ(board_.machine().now(), held);
  // Going on executes the instruction at the breakpoint, once round the loop, and stops again.
  EXPECT_EQ(ask("vCont;c"), "<none>");
  EXPECT_EQ(run_for(sim::kSecond), std::vector<std::string>{"T05swbreak:;"});
  EXPECT_EQ(core().reg(0), 1u);
  EXPECT_EQ(ask("z0,c000004,4"), "OK");
  EXPECT_EQ(ask("c"), "<none>");
  EXPECT_TRUE(run_for(10 * sim::kMillisecond).empty());  // runs on
  // Ctrl-C stops it with one stop reply; a second one while stopped says nothing.
  EXPECT_EQ(feed("\x03"), std::vector<std::string>{"T02"});
  EXPECT_TRUE(feed("\x03").empty());
  EXPECT_EQ(ask("?"), "T02");
  EXPECT_GT(core().reg(0), 1000u);
}

TEST_F(GdbStubTest, StepsOneInstructionOrIntoTheInterrupt) {
  program({0xe3a00005,    // mov r0, #5
           0xe2800001,    // add r0, r0, #1
           0xeafffffe});  // b .
  EXPECT_EQ(ask("s"), "T05");
  EXPECT_EQ(core().reg(15), kCode + 4);
  EXPECT_EQ(core().reg(0), 5u);
  EXPECT_EQ(ask("vCont;s:1;c"), "T05");  // a step for the one thread
  EXPECT_EQ(core().reg(0), 6u);
  // IRQ asserted and enabled: the step is the core's entry into the interrupt, nothing executed.
  core().set_cpsr(0x53);
  core().set_irq(true);
  EXPECT_EQ(ask("s"), "T05");
  EXPECT_EQ(core().reg(15), 0x18u);
  EXPECT_EQ(core().mode(), cpu::Mode::Irq);
  EXPECT_EQ(core().reg(14), kCode + 8 + 4);
  // s ADDR steps from there.
  EXPECT_EQ(ask("sc000000"), "T05");
  EXPECT_EQ(core().reg(0), 5u);
}

// As gdb on ARM expects them: before the instruction that makes the access, which has not
// run (the board goes back through its history to where it began).
TEST_F(GdbStubTest, WatchpointsStopBeforeTheAccessAndLeaveTheDirectPathAlone) {
  program({0xe59f1010,    // ldr r1, =kData + 8
           0xe5912000,    // ldr r2, [r1]
           0xe5812000,    // str r2, [r1]
           0xe3a03001,    // mov r3, #1
           0xeafffffe,    // b .
           0xe1a00000,    // nop
           kData + 8});   // the literal
  stub_.attach();  // the history starts from the program
  sim::SystemBus& bus = board_.machine().bus();
  const size_t direct = bus.fast_regions().size();
  EXPECT_EQ(ask("Z2,c01000a,2"), "OK");  // the store's word covers it
  EXPECT_GT(bus.fast_regions().size(), direct);
  EXPECT_EQ(ask("c"), "<none>");
  EXPECT_EQ(run_for(sim::kSecond), std::vector<std::string>{"T05watch:c01000a;"});
  EXPECT_EQ(core().reg(15), kCode + 8);  // at the store, which has not run
  EXPECT_EQ(core().reg(2), 0u);
  EXPECT_EQ(ask("z2,c01000a,2"), "OK");
  EXPECT_EQ(bus.fast_regions().size(), direct);
  EXPECT_EQ(ask("s"), "T05");  // gdb steps over it
  EXPECT_EQ(core().reg(15), kCode + 12);
  // Read and access watchpoints report their kind; a step that makes the access comes back.
  EXPECT_EQ(ask("Z3,c010008,4"), "OK");
  EXPECT_EQ(ask("sc000004"), "T05rwatch:c010008;");
  EXPECT_EQ(core().reg(15), kCode + 4);
  EXPECT_EQ(ask("z3,c010008,4"), "OK");
  EXPECT_EQ(ask("Z4,c010008,1"), "OK");
  EXPECT_EQ(ask("s"), "T05awatch:c010008;");
  EXPECT_EQ(core().reg(15), kCode + 4);
  // The stub's own writes hit nothing.
  EXPECT_EQ(ask("Mc010008,4:01020304"), "OK");
  EXPECT_EQ(ask("sc00000c"), "T05");
}

TEST_F(GdbStubTest, HaltedFirmwareIsReportedAndKept) {
  program({0xe321f0d3, 0xeafffffe});  // msr cpsr_c, #0xd3; b .
  EXPECT_EQ(ask("c"), "<none>");
  const auto replies = run_for(sim::kSecond);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0][0], 'O');  // a line for gdb's console
  EXPECT_EQ(replies[1], "T05");
  EXPECT_EQ(board_.state(), board::MachineState::Stopped);
}

TEST_F(GdbStubTest, MonitorCommands) {
  program({0xe1a00000, 0xe1a00000, 0xeafffffe});
  ask("s");
  auto replies = monitor("time");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(text(replies[0]), "virtual time " + sim::format_time(board_.machine().now()) + "\n");
  EXPECT_EQ(replies[1], "OK");
  replies = monitor("reset");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1], "OK");
  EXPECT_EQ(core().reg(15), 0u);
  EXPECT_EQ(core().mode(), cpu::Mode::Supervisor);
  const std::string png = ::testing::TempDir() + "gdb-monitor-shot.png";
  replies = monitor("screenshot " + png);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1], "OK");
  EXPECT_EQ(std::remove(png.c_str()), 0);
  replies = monitor("screenshot /no/such/folder/x.png");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1], "OK");  // in words: an error would stop a gdb script
  // A screenshot never replaces what is not a regular file, nor blocks on a FIFO.
  const std::string fifo = ::testing::TempDir() + "gdb-monitor-fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  replies = monitor("screenshot " + fifo);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_NE(text(replies[0]).find("a FIFO, not a regular file"), std::string::npos) << text(replies[0]);
  EXPECT_EQ(replies[1], "OK");  // in words: an error would stop a gdb script
  struct stat st;
  EXPECT_TRUE(stat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
  std::remove(fifo.c_str());
  if (geteuid() == 0) {
    const std::string device = ::testing::TempDir() + "gdb-monitor-full";
    ASSERT_EQ(mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 7)), 0);
    replies = monitor("screenshot " + device);
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1], "OK");  // in words: an error would stop a gdb script
    EXPECT_TRUE(stat(device.c_str(), &st) == 0 && S_ISCHR(st.st_mode)) << "the device is still there";
    std::remove(device.c_str());
  }
  // An unknown command is answered in words and OK, so that gdb shows them and a script goes on.
  // Within the history, to a time given as a duration.
  replies = monitor("rewind 10s");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_NE(text(replies[0]).find("10.000000 s is after the end of the history, 0.0"), std::string::npos)
      << text(replies[0]);
  EXPECT_EQ(replies[1], "OK");  // in words: an error would stop a gdb script
  replies = monitor("rewind soon");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_NE(text(replies[0]).find("expects a virtual time"), std::string::npos) << text(replies[0]);
  EXPECT_EQ(replies[1], "OK");  // in words: an error would stop a gdb script
  replies = monitor("launch");
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_NE(text(replies[0]).find("unknown monitor command 'launch'"), std::string::npos);
  EXPECT_EQ(replies[1], "OK");
  EXPECT_EQ(feed(frame("qRcmd,7")), std::vector<std::string>{"E01"});
}

// A snapshot or screenshot from gdb replaces no file the run reads nor one of its outputs, by
// whatever name; any other file it writes.
TEST_F(GdbStubTest, MonitorSaveAndScreenshotReplaceNoFileOfTheRun) {
  const std::string dir = ::testing::TempDir() + "gdb-monitor-files-" + std::to_string(getpid()) + "/";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string image = dir + "image.elf", shot = dir + "shot.png", other = dir + "other.ev40";
  std::ofstream(image) << "the image";
  ASSERT_EQ(link(image.c_str(), (dir + "hard.elf").c_str()), 0);
  board::RunFiles files;
  files.add_input(image, "the image " + image);
  files.add_output(shot, "--screenshot " + shot);
  stub_.set_run_files(&files);
  stub_.set_snapshot_origin({});
  const struct {
    std::string command, says;
  } refused[] = {
      {"save " + image, "monitor save " + image + ": the output is the image " + image + " (an input of this run)"},
      {"screenshot " + dir + "hard.elf",
       "monitor screenshot " + dir + "hard.elf: the output is the image " + image + " (an input of this run)"},
      {"save " + dir + "./shot.png", "monitor save " + dir + "./shot.png: the output is that of --screenshot " + shot +
                                         " (another output of this run)"},
  };
  for (const auto& c : refused) {
    const auto replies = monitor(c.command);
    ASSERT_EQ(replies.size(), 2u) << c.command;
    EXPECT_EQ(text(replies[0]), c.says + "\n");
    EXPECT_EQ(replies[1], "OK");
  }
  std::ifstream in(image);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the image");
  EXPECT_EQ(access(shot.c_str(), F_OK), -1);
  auto replies = monitor("save " + other);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1], "OK") << text(replies[0]);
  replies = monitor("save " + other);  // again, over the snapshot it wrote
  EXPECT_EQ(replies[1], "OK") << text(replies[0]);
  for (const char* name : {"image.elf", "hard.elf", "other.ev40"}) std::remove((dir + name).c_str());
  EXPECT_EQ(rmdir(dir.c_str()), 0);
}

TEST_F(GdbStubTest, LostConnectionLeavesTheBoardHeldWithoutTheClientsPoints) {
  program({0xe2800001, 0xeafffffd});  // loop: add r0, r0, #1; b loop
  ask("Z0,c000004,4");
  ask("Z2,c010000,4");
  ask("c");
  stub_.connection_lost();
  EXPECT_EQ(board_.state(), board::MachineState::Stopped);
  EXPECT_FALSE(core().has_breakpoint(kCode + 4));
  EXPECT_EQ(board_.machine().bus().watchpoint_count(), 0u);
  EXPECT_FALSE(stub_.attached());
  // The next client finds it stopped where it was, in acknowledged mode.
  stub_.attach();
  sent_.clear();
  stub_.receive(frame("?"));
  EXPECT_EQ(sent_, std::string(1, '+').append(frame("S05")));
  // Detaching lets the board go on; `k` ends the run.
  EXPECT_EQ(ask("D"), "OK");
  EXPECT_TRUE(stub_.wants_close());
  EXPECT_NE(board_.state(), board::MachineState::Stopped);
  stub_.attach();
  EXPECT_EQ(ask("k"), "X09");  // killed by signal 9: the exit LLDB's kill waits for
  EXPECT_TRUE(stub_.wants_quit());
}

TEST_F(GdbStubTest, HoldsTheBoardAtTheWaitAddressOnce) {
  program({0xe2800001, 0xeafffffd});  // loop: add r0, r0, #1; b loop
  stub_.connection_lost();            // no client yet
  board_.resume();
  stub_.hold_at(kCode + 4);
  run_for(sim::kSecond);
  EXPECT_EQ(board_.state(), board::MachineState::Stopped);
  EXPECT_EQ(core().reg(15), kCode + 4);
  EXPECT_EQ(core().reg(0), 1u);
  EXPECT_FALSE(core().has_breakpoint(kCode + 4));
  stub_.attach();
  EXPECT_EQ(ask("?"), "S05");
  ask("c");
  EXPECT_TRUE(run_for(10 * sim::kMillisecond).empty());  // once only
}

}  // namespace
}  // namespace ev40::host::gdb
