// Coverage and profiles count what executes exactly: on a program of known shape every
// annotated line's count is what executing it gives, the profile's stacks are its call tree
// with the interrupt under what it interrupted, its total is the machine's cycle count, and
// both are the same with and without the fast-forward; genhtml takes the tracefile as it is;
// on the firmware, the fatal handlers never run and calculoPrecio runs once per purchase. On a
// bare machine without wait states each stack's cycles are those its instructions take by the
// ARM7TDMI's timing, worked out by hand. A damaged image's symbols keep every function named
// and span no more than its code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "board/loader.h"
#include "board/s3cev40.h"
#include "elf_bytes.h"
#include "program_runner.h"
#include <pugixml.hpp>

#include "host/observe/coverage.h"
#include "host/observe/flame_graph.h"
#include "host/observe/profile.h"
#include "host/observe/symbols.h"
#include "host/observe/trace.h"
#include "host/scenario/runner.h"
#include "host/scenario/scenario.h"
#include "sim/device.h"
#include "sim/machine.h"
#include "std_regex.h"

namespace ev40::host {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = std::string(HOST_PROGRAMS) + "/observed.elf";
const std::string kSource = std::string(HOST_PROGRAM_SOURCES) + "/observed.cpp";

struct Observed {
  std::string tracefile, profile;
  uint64_t cycles = 0, profile_cycles = 0, skipped = 0;
  uint32_t ticks = 0;
};

Observed run_program(bool fast_forward, Profile::Options options = {}) {
  Observed o;
  board::S3cev40 board{board::BoardOptions{}};
  sim::Machine& machine = board.machine();
  machine.set_fast_forward(fast_forward);
  std::string error;
  const auto image = board::load_elf(board, kProgram, error);
  const auto symbols = Symbols::load(kProgram, error);
  EXPECT_TRUE(image && symbols) << error;
  if (!image || !symbols) return o;
  board::set_entry(board, image->entry);
  Coverage coverage(*symbols);
  Profile profile(*symbols, machine, options);
  const uint64_t start = machine.cpu().cycles();
  machine.add_execution_observer(&coverage);
  machine.add_execution_observer(&profile);
  machine.run_until(sim::kSecond);
  machine.remove_execution_observer(&coverage);
  machine.remove_execution_observer(&profile);
  EXPECT_TRUE(machine.halted());
  o.tracefile = coverage.tracefile("observed");
  o.profile = profile.collapsed();
  o.cycles = machine.cpu().cycles() - start;
  o.profile_cycles = profile.total_cycles();
  o.skipped = machine.fast_forwarded_cycles();
  machine.bus().peek(image->symbols.at("ticks"), cpu::Width::Word, o.ticks);
  return o;
}

// The DA counts of one source file of a tracefile, by line; its FNDA counts by function; its
// BRDA pairs by line, "held/failed" for each block in order.
struct FileCoverage {
  std::map<int, uint64_t> lines;
  std::map<std::string, uint64_t> functions;
  std::map<int, std::string> conditions;
};
FileCoverage file_coverage(const std::string& tracefile, const std::string& source) {
  FileCoverage file;
  std::istringstream in(tracefile);
  const std::regex branch(R"(BRDA:(\d+),\d+,([01]),(\d+))");
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("SF:")) inside = fs::path(line.substr(3)) == fs::path(source);
    if (!inside) continue;
    if (line.starts_with("DA:")) {
      const size_t comma = line.find(',');
      file.lines[std::stoi(line.substr(3, comma - 3))] = std::stoull(line.substr(comma + 1));
    } else if (line.starts_with("FNDA:")) {
      const size_t comma = line.find(',');
      file.functions[line.substr(comma + 1)] = std::stoull(line.substr(5, comma - 5));
    } else if (std::smatch m; std::regex_match(line, m, branch)) {
      std::string& pairs = file.conditions[std::stoi(m[1])];
      if (m[2] == "0" && !pairs.empty()) pairs += ' ';
      if (m[2] == "1") pairs += '/';
      pairs += m[3].str();
    }
  }
  return file;
}

std::map<std::string, uint64_t> stacks(const std::string& collapsed) {
  std::map<std::string, uint64_t> by_stack;
  std::istringstream in(collapsed);
  for (std::string line; std::getline(in, line);) {
    const size_t space = line.rfind(' ');
    by_stack[line.substr(0, space)] = std::stoull(line.substr(space + 1));
  }
  return by_stack;
}

TEST(Coverage, CountsEveryLineAsExecutingItGivesWithAndWithoutTheFastForward) {
  const Observed with = run_program(true);
  const Observed without = run_program(false);
  EXPECT_GT(with.skipped, with.cycles / 2) << "the delay loop was not skipped";
  EXPECT_EQ(with.tracefile, without.tracefile);
  ASSERT_GT(with.ticks, 10u);

  const FileCoverage file = file_coverage(with.tracefile, kSource);
  std::ifstream source(kSource);
  const std::regex annotation(R"(// runs: (\w+))"), conditions(R"(conditions: ([0-9/ ]*[0-9]))");
  int annotated = 0, number = 0;
  std::map<int, std::string> expected_conditions;
  for (std::string line; std::getline(source, line);) {
    ++number;
    std::smatch m;
    if (line.starts_with("//")) continue;
    if (std::regex_search(line, m, conditions)) expected_conditions[number] = m[1];
    if (!std::regex_search(line, m, annotation)) continue;
    ++annotated;
    const uint64_t expected = m[1] == "ticks" ? with.ticks : std::stoull(m[1]);
    ASSERT_TRUE(file.lines.count(number)) << "no DA record for line " << number;
    EXPECT_EQ(file.lines.at(number), expected) << "line " << number << ": " << line;
  }
  EXPECT_GE(annotated, 9);
  EXPECT_EQ(file.conditions, expected_conditions);
  EXPECT_EQ(file.functions.at("plus_seven"), 10u);
  // Inlined at two calls, entered once at one and three times at the other.
  EXPECT_EQ(file.functions.at("keep_doubled"), 4u);
  EXPECT_EQ(file.functions.at("never_called"), 0u);
  EXPECT_EQ(file.functions.at("timer0_isr"), with.ticks);
}

TEST(Coverage, GenhtmlTakesTheTracefileAndItsBranchesWithoutWarnings) {
  const fs::path dir = fs::temp_directory_path() / ("ev40-coverage-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "observed.info") << run_program(true).tracefile;
  const std::string command = "genhtml -q --branch-coverage -o '" + (dir / "html").string() + "' '" + (dir / "observed.info").string() +
                              "' >'" + (dir / "out").string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream out(dir / "out");
  const std::string said((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << said;
  EXPECT_EQ(said, "");
  EXPECT_TRUE(fs::exists(dir / "html" / "index.html"));
  fs::remove_all(dir);
}

TEST(Profile, GivesTheCallTreeAndEveryCycleTheSameWithAndWithoutTheFastForward) {
  const Observed with = run_program(true);
  const Observed without = run_program(false);
  EXPECT_EQ(with.profile, without.profile);
  EXPECT_EQ(with.profile_cycles, with.cycles);
  EXPECT_EQ(without.profile_cycles, without.cycles);

  const auto by_stack = stacks(with.profile);
  for (const char* expected : {"main", "main;sum", "main;sum;plus_seven", "main;delay", "main;delay;[irq]",
                               "main;delay;[irq] timer0_isr"})
    EXPECT_TRUE(by_stack.count(expected)) << expected << " missing from\n" << with.profile;
  for (const auto& [stack, cycles] : by_stack) {
    EXPECT_EQ(stack.find("never_called"), std::string::npos) << stack;
    const size_t irq = stack.find("[irq]");
    if (irq != std::string::npos) {
      EXPECT_TRUE(stack.substr(irq) == "[irq]" || stack.substr(irq) == "[irq] timer0_isr") << stack;
    }
  }
  // Ten calls of one path, each the same cycles: the stack's count is a multiple of ten.
  EXPECT_EQ(by_stack.at("main;sum;plus_seven") % 10, 0u);
  EXPECT_GT(by_stack.at("main;delay"), with.cycles / 2);
}

// Rooted at [irq], the handler's stacks are its own, whatever it interrupted, and every other
// stack keeps its cycles.
TEST(Profile, RootsTheHandlersStacksAtTheExceptionWhenAsked) {
  const Observed nested = run_program(true);
  const Observed rooted = run_program(true, Profile::Options{.irq_root = true});
  EXPECT_EQ(rooted.profile_cycles, rooted.cycles);
  auto by_stack = stacks(rooted.profile);
  const auto nested_stacks = stacks(nested.profile);
  EXPECT_EQ(by_stack.at("[irq]"), nested_stacks.at("main;delay;[irq]"));
  EXPECT_EQ(by_stack.at("[irq];timer0_isr"), nested_stacks.at("main;delay;[irq] timer0_isr"));
  by_stack.erase("[irq]");
  by_stack.erase("[irq];timer0_isr");
  for (const auto& [stack, cycles] : nested_stacks) {
    if (stack.find("[irq]") == std::string::npos) {
      EXPECT_EQ(by_stack[stack], cycles) << stack;
    }
  }
  for (const auto& [stack, cycles] : by_stack) EXPECT_EQ(stack.find("[irq]"), std::string::npos) << stack;
}

// A frame of a flame graph: its name, cycles and place.
struct DrawnFrame {
  uint64_t cycles;
  double x, y, width;
  std::string text;
};
std::map<std::string, DrawnFrame> drawn_frames(const std::string& svg) {
  pugi::xml_document document;
  EXPECT_TRUE(document.load_string(svg.c_str())) << svg;
  std::map<std::string, DrawnFrame> frames;
  const std::regex title(R"((.*) \(([0-9]+) cycles, [0-9.]+%\))");
  for (const pugi::xpath_node& node : document.select_nodes("//g[@class='f']")) {
    std::smatch m;
    const std::string said = node.node().child_value("title");
    EXPECT_TRUE(std::regex_match(said, m, title)) << said;
    const pugi::xml_node rect = node.node().child("rect");
    frames[m[1]] = {std::stoull(m[2]), rect.attribute("x").as_double(), rect.attribute("y").as_double(),
                    rect.attribute("width").as_double(), node.node().child_value("text")};
  }
  return frames;
}

// Each frame as wide as its cycles, its callees on it and within it, names as the stacks write
// them (XML's own characters too); a line that is no stack is left out.
TEST(FlameGraph, DrawsEachFrameAsWideAsItsCyclesWithItsCalleesOnIt) {
  const auto frames = drawn_frames(flame_graph_svg(
      "main 100\nmain;a<b>&\"c\" 300\nmain;d 200\nmain;d;e 400\n[irq];isr 1000\nnot a stack\nmain;x y\n", "t"));
  const std::map<std::string, std::pair<uint64_t, std::string>> expected = {
      {"all", {2000, ""}}, {"main", {1000, "all"}}, {"a<b>&\"c\"", {300, "main"}}, {"d", {600, "main"}},
      {"e", {400, "d"}},   {"[irq]", {1000, "all"}}, {"isr", {1000, "[irq]"}}};
  ASSERT_EQ(frames.size(), expected.size());
  constexpr double kWidth = 1180, kPixel = 0.01;
  for (const auto& [name, shape] : expected) {
    const DrawnFrame& f = frames.at(name);
    EXPECT_EQ(f.cycles, shape.first) << name;
    EXPECT_NEAR(f.width, kWidth * static_cast<double>(shape.first) / 2000, kPixel) << name;
    if (shape.second.empty()) continue;
    const DrawnFrame& caller = frames.at(shape.second);
    EXPECT_EQ(f.y, caller.y - 16) << name;
    EXPECT_GE(f.x, caller.x - kPixel) << name;
    EXPECT_LE(f.x + f.width, caller.x + caller.width + kPixel) << name;
  }
  // Callees side by side in name order; a name that fits is written whole.
  EXPECT_NEAR(frames.at("[irq]").x, frames.at("all").x, kPixel);
  EXPECT_NEAR(frames.at("d").x, frames.at("a<b>&\"c\"").x + frames.at("a<b>&\"c\"").width, kPixel);
  EXPECT_EQ(frames.at("main").text, "main");
}

class ProfileFiles : public testing::ProgramRunner {};

// --profile FILE.svg writes the run's stacks as a flame graph, on ev40 run and ev40 test; any
// other name, collapsed stacks.
TEST_F(ProfileFiles, AreAFlameGraphWhenTheNameEndsInSvg) {
  const std::string run = "run " + testing::quote(kProgram) + " --fast --serial none --until 1s --profile-irq-root --profile ";
  ASSERT_EQ(ev40(run + "p.folded").code, 3);
  const testing::Outcome drawn = ev40(run + "p.SVG");
  ASSERT_EQ(drawn.code, 3) << drawn.err;
  const auto by_stack = stacks(testing::slurp(path("p.folded")));
  uint64_t total = 0;
  for (const auto& [stack, cycles] : by_stack) total += cycles;
  const auto frames = drawn_frames(testing::slurp(path("p.SVG")));
  EXPECT_EQ(frames.at("all").cycles, total);
  EXPECT_EQ(frames.at("timer0_isr").cycles, by_stack.at("[irq];timer0_isr"));
  EXPECT_EQ(frames.at("delay").cycles, by_stack.at("main;delay"));

  std::ofstream(path("wait.yaml")) << "image: " << EV40_FIRMWARE_ELF << "\nsteps:\n  - wait: 20ms\n";
  const testing::Outcome tested = ev40("test wait.yaml --output results --profile --profile-svg");
  ASSERT_EQ(tested.code, 0) << tested.err;
  const auto test_stacks = stacks(testing::slurp(path("results/wait/profile.folded")));
  total = 0;
  for (const auto& [stack, cycles] : test_stacks) total += cycles;
  EXPECT_EQ(drawn_frames(testing::slurp(path("results/wait/profile.svg"))).at("all").cycles, total);
  EXPECT_EQ(ev40("test wait.yaml --profile-irq-root").code, 2);
}

// Where call_tree.S acknowledges its interrupt: a store lowers the core's IRQ line.
class InterruptAck final : public sim::Device {
 public:
  explicit InterruptAck(cpu::Arm7tdmi& cpu) : cpu_(cpu) {}
  const char* name() const override { return "ack"; }
  uint32_t read(uint32_t, sim::Width) override { return 0; }
  void write(uint32_t, uint32_t, sim::Width) override { cpu_.set_irq(false); }
  uint32_t peek(uint32_t, sim::Width) const override { return 0; }
  const char* register_name(uint32_t) const override { return nullptr; }
  // No state of a board's: nothing to save.
  void save(sim::StateWriter&) const override {}
  void restore(sim::StateReader&) override {}

 private:
  cpu::Arm7tdmi& cpu_;
};

TEST(Profile, GivesEachStackTheCyclesItsInstructionsTake) {
  const std::string program = std::string(HOST_PROGRAMS) + "/call_tree";
  std::string error;
  const auto symbols = Symbols::load(program + ".elf", error);
  ASSERT_TRUE(symbols) << error;
  std::ifstream bin(program + ".bin", std::ios::binary);
  std::vector<uint8_t> ram((std::istreambuf_iterator<char>(bin)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(ram.empty());
  ram.resize(0x10000);
  sim::Machine machine;
  machine.bus().map_memory("ram", 0, static_cast<uint32_t>(ram.size()), ram.data(), true, {});
  InterruptAck ack(machine.cpu());
  machine.bus().map_device(ack, 0x10000, 0x100, {});
  machine.cpu().reset();
  machine.cpu().set_irq(true);
  const Symbols::Function* main = nullptr;
  for (const Symbols::Function& f : symbols->functions())
    if (f.name == "main") main = &f;
  ASSERT_TRUE(main);
  machine.cpu().add_breakpoint(main->end - 4);  // its last instruction: the end of the run

  Profile profile(*symbols, machine);
  const uint64_t start = machine.cpu().cycles();
  machine.add_execution_observer(&profile);
  machine.run_until(sim::kMillisecond);
  machine.remove_execution_observer(&profile);
  ASSERT_TRUE(machine.at_breakpoint());

  // The cycles of call_tree.S's instructions, as its comments give them, by stack.
  const std::map<std::string, uint64_t> expected = {
      {"[no symbol]", 3 + 1 + 1 + 1 + 1 + 3},  // the reset vector's branch, the stacks, bl main
      {"main", 1 + 4 * 3 + 1 + 1 + 1 + 3},
      {"main;thumb_outer", 2 + 1 + 3 + 3 + 3},
      {"main;thumb_outer;thumb_leaf", 1 + 3},
      {"main;leaf", 1 + 3},
      {"main;middle", 2 * (3 + 3 + 3 + 6)},
      {"main;middle;leaf", 2 * 2 * (1 + 3)},
      {"main;wait_for_irq", 1 + 1 + 3},
      {"main;wait_for_irq;[irq]", 3 + 3},  // the entry, and the vector's branch
      {"main;wait_for_irq;[irq] irq_handler", 3 + 3 + 1 + 2 + 3 + 4 + 3},
      {"main;wait_for_irq;[irq] irq_handler;leaf", 1 + 3},
  };
  EXPECT_EQ(stacks(profile.collapsed()), expected) << profile.collapsed();
  EXPECT_EQ(profile.total_cycles(), machine.cpu().cycles() - start);
}

// A tracer that takes nothing: with one attached the core calls it before every instruction
// and keeps its log in the same loop.
class Ignoring final : public cpu::Tracer {
 public:
  void on_instruction(uint32_t, uint32_t, bool) override {}
};

// The observers' view of flow_edges.S, run on a bare machine in slices of 20 us: the line
// raised whenever a slice ends in the middle of interrupted's run of calls, and the machine
// taken back once, in the middle of the program, to a snapshot of itself (its memory stays).
struct EdgesObserved {
  std::string tracefile, profile;
  uint64_t cycles = 0, profile_cycles = 0, interrupts = 0;
};
EdgesObserved run_flow_edges(bool traced) {
  EdgesObserved o;
  const std::string program = std::string(HOST_PROGRAMS) + "/flow_edges";
  std::string error;
  const auto symbols = Symbols::load(program + ".elf", error);
  EXPECT_TRUE(symbols) << error;
  std::ifstream bin(program + ".bin", std::ios::binary);
  std::vector<uint8_t> ram((std::istreambuf_iterator<char>(bin)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(ram.empty());
  if (!symbols || ram.empty()) return o;
  ram.resize(0x10000);
  sim::Machine machine;
  machine.bus().map_memory("ram", 0, static_cast<uint32_t>(ram.size()), ram.data(), true, {});
  machine.bus().set_strict(true);
  InterruptAck ack(machine.cpu());
  machine.bus().map_device(ack, 0x10000, 0x100, {});
  machine.cpu().reset();
  std::map<std::string, const Symbols::Function*> functions;
  for (const Symbols::Function& f : symbols->functions()) functions[f.name] = &f;
  machine.cpu().add_breakpoint(functions.at("main")->end - 4);  // done
  const Symbols::Function &interrupted = *functions.at("interrupted"), &tick = *functions.at("tick");

  Coverage coverage(*symbols);
  Profile profile(*symbols, machine);
  Ignoring ignoring;
  if (traced) machine.set_tracer(&ignoring);
  const uint64_t start = machine.cpu().cycles();
  machine.add_execution_observer(&coverage);
  machine.add_execution_observer(&profile);
  std::vector<uint8_t> snapshot;
  uint64_t rewound = 0;  // the cycles run again after the rewind
  // The first call of tick stopped before its first instruction: the line raised there too.
  machine.cpu().add_breakpoint(tick.begin);
  const uint32_t done = functions.at("main")->end - 4;
  for (int slice = 0; slice < 1000 && !(machine.at_breakpoint() && machine.cpu().reg(15) == done); ++slice) {
    machine.run_until(machine.now() + 20 * sim::kMicrosecond);
    const uint32_t pc = machine.cpu().reg(15);
    if ((pc > interrupted.begin + 8 && pc < interrupted.end - 8) || (pc >= tick.begin && pc < tick.end)) {
      machine.cpu().set_irq(true);
      machine.cpu().remove_breakpoint(tick.begin);
      ++o.interrupts;
    }
    if (slice == 2) {
      sim::StateWriter w;
      machine.save(w);
      snapshot = w.take();
    } else if (slice == 4) {
      rewound = machine.cpu().cycles();
      sim::StateReader r(snapshot);
      machine.restore(r);
      rewound -= machine.cpu().cycles();
    }
  }
  machine.remove_execution_observer(&coverage);
  machine.remove_execution_observer(&profile);
  machine.set_tracer(nullptr);
  EXPECT_TRUE(machine.at_breakpoint());
  o.tracefile = coverage.tracefile("flow_edges");
  o.profile = profile.collapsed();
  o.cycles = machine.cpu().cycles() - start + rewound;
  o.profile_cycles = profile.total_cycles();
  return o;
}

// The core logs straight runs, one record where the flow changes: at each edge a run has
// (conditions held and failed, a branch to the next instruction, code running on into another
// function, an SWI, an undefined instruction and a data abort in the middle of a run, a store
// into the code ahead, interrupts between two instructions of a run, ARM and Thumb state, a
// rewind) the profile and the tracefile are those the core gives
// executing one instruction at a time (with a tracer attached), and every cycle is counted once.
TEST(Profile, AndCoverageCountEveryEdgeOfAStraightRunAsOneInstructionAtATime) {
  const EdgesObserved chained = run_flow_edges(false), stepped = run_flow_edges(true);
  EXPECT_GT(chained.interrupts, 0u);
  EXPECT_EQ(chained.profile_cycles, chained.cycles);
  EXPECT_EQ(stepped.profile_cycles, stepped.cycles);
  EXPECT_EQ(chained.profile, stepped.profile);
  EXPECT_EQ(chained.tracefile, stepped.tracefile);
  // Each condition's outcomes, by the line that says them (run before the rewind's snapshot).
  std::ifstream in(std::string(HOST_PROGRAM_SOURCES) + "/flow_edges.S");
  std::map<std::string, int> marked;
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    for (const char* mark : {"holds twice", "r5, #7", "run as a pair", "beq     3f", "change of state",
                             "as replaced"})
      if (line.find(mark) != std::string::npos) marked[mark] = number;
  }
  const FileCoverage file = file_coverage(chained.tracefile, std::string(HOST_PROGRAM_SOURCES) + "/flow_edges.S");
  auto conditions = [&](const char* mark) {
    const auto it = file.conditions.find(marked.at(mark));
    return it == file.conditions.end() ? std::string("none") : it->second;
  };
  EXPECT_EQ(conditions("holds twice"), "2/1");
  EXPECT_EQ(conditions("r5, #7"), "1/2");
  EXPECT_EQ(conditions("run as a pair"), "1/2");
  EXPECT_EQ(conditions("beq     3f"), "1/2");  // to the next instruction
  EXPECT_EQ(conditions("change of state"), "1/2");
  EXPECT_EQ(conditions("as replaced"), "0/3");
  // Where the code runs on into the next function, that function's stack takes its cycles.
  EXPECT_TRUE(stacks(chained.profile).count("main;falls_through")) << chained.profile;
  EXPECT_TRUE(stacks(chained.profile).count("main;next_function")) << chained.profile;
}

TEST(Trace, NamesTheFunctionOffsetAndLineOfEachInstructionAndTheFunctionOfEachAccess) {
  board::S3cev40 board{board::BoardOptions{}};
  std::string error;
  const auto image = board::load_elf(board, kProgram, error);
  const auto symbols = Symbols::load(kProgram, error);
  ASSERT_TRUE(image && symbols) << error;
  board::set_entry(board, image->entry);
  char* text = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  {
    TraceChoice choice;
    choice.cpu = choice.io = true;
    Trace trace(board.machine(), board.intc(), choice, out, symbols.get());
    board.machine().run_until(2 * sim::kMillisecond);
  }
  std::fclose(out);
  const std::string trace(text, size);
  std::free(text);
  char plus_seven[128];
  std::snprintf(plus_seven, sizeof plus_seven, "cpu: %08x: e2800007  add r0, r0, #7 <plus_seven+0x0> observed.cpp:21 ; r0=0x",
                image->symbols.at("plus_seven"));
  EXPECT_NE(trace.find(plus_seven), std::string::npos) << plus_seven;
  EXPECT_NE(trace.find("<sum+0x4> observed.cpp:25"), std::string::npos);
  EXPECT_TRUE(std::regex_search(trace, std::regex(R"(io: Ww 01e0000c intc\.INTMSK <- 0x7ffffff in main\+0x[0-9a-f]+\n)")));
  // The boot code in ROM has no symbols: its lines are as they were.
  EXPECT_TRUE(std::regex_search(trace, std::regex(R"(cpu: 00000000: [0-9a-f]{8}  [^<\n]*\n)")));
}

// The firmware with its string tables zeroed: a function whose DWARF name is lost keeps its
// symbol's, and one whose symbol's is lost too is named by its address.
TEST(Symbols, NameEveryFunctionOfAnImageWhoseStringTablesAreZeroed) {
  std::string error;
  const auto intact = Symbols::load(EV40_FIRMWARE_ELF, error);
  ASSERT_TRUE(intact) << error;
  const std::string image = (fs::temp_directory_path() / ("ev40-zeroed-" + std::to_string(::getpid()) + ".elf")).string();
  for (const bool symbol_names_too : {false, true}) {
    testing::ElfBytes copy(EV40_FIRMWARE_ELF);
    copy.zero_section(".debug_str");
    if (symbol_names_too) copy.zero_section(".strtab");
    copy.write(image);
    const auto symbols = Symbols::load(image, error);
    ASSERT_TRUE(symbols) << error;
    ASSERT_EQ(symbols->functions().size(), intact->functions().size());
    int mangled = 0;
    for (size_t i = 0; i < symbols->functions().size(); ++i) {
      const Symbols::Function& f = symbols->functions()[i];
      char address[16];
      std::snprintf(address, sizeof address, "0x%08x", f.begin);
      if (symbol_names_too) {
        EXPECT_EQ(f.name, address);
      } else if (f.name != intact->functions()[i].name) {
        EXPECT_TRUE(f.name.starts_with("_Z")) << f.name << " at " << address;
        ++mangled;
      }
    }
    if (!symbol_names_too) {
      EXPECT_GT(mangled, 0) << "no function of the firmware has a C++ symbol";
    }
  }
  fs::remove(image);
}

// libdw hands out DWARF's strings as they are: a string section whose last string has no end
// is refused, not read past.
TEST(Symbols, RefuseAStringSectionWhoseLastStringHasNoEnd) {
  testing::ElfBytes copy(EV40_FIRMWARE_ELF);
  const Elf32_Shdr strings = copy.section(".debug_str");
  ASSERT_GT(strings.sh_size, 0u);
  copy.put(strings.sh_offset + strings.sh_size - 1, 'x');
  const std::string image = (fs::temp_directory_path() / ("ev40-unended-" + std::to_string(::getpid()) + ".elf")).string();
  copy.write(image);
  std::string error;
  EXPECT_FALSE(Symbols::load(image, error));
  EXPECT_EQ(error, ".debug_str of " + image + " damaged: its last string runs past its end");
  fs::remove(image);
}

// Whatever the symbol table and the section headers claim, the symbols span the image's code
// only: what coverage and profiles keep by address stays what the file holds.
TEST(Symbols, SpanNoMoreThanTheImagesCode) {
  std::string error;
  const testing::ElfBytes firmware(EV40_FIRMWARE_ELF);
  const Elf32_Shdr text = firmware.section(".text");
  ASSERT_GT(text.sh_size, 0u);
  const std::string image = (fs::temp_directory_path() / ("ev40-span-" + std::to_string(::getpid()) + ".elf")).string();

  // A function whose size runs far past its section is left out.
  testing::ElfBytes long_function = firmware;
  const Elf32_Shdr symtab = firmware.section(".symtab");
  uint32_t longest = 0;
  for (size_t at = symtab.sh_offset; at < symtab.sh_offset + symtab.sh_size; at += sizeof(Elf32_Sym)) {
    auto sym = firmware.get<Elf32_Sym>(at);
    if (ELF32_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_size == 0) continue;
    longest = sym.st_value & ~1u;
    sym.st_size = 0x7ffffff0;
    long_function.put(at, sym);
    break;
  }
  ASSERT_NE(longest, 0u);
  long_function.write(image);
  auto symbols = Symbols::load(image, error);
  ASSERT_TRUE(symbols) << error;
  EXPECT_EQ(symbols->code_begin(), text.sh_addr);
  EXPECT_EQ(symbols->code_end(), text.sh_addr + text.sh_size);
  for (const Symbols::Function& f : symbols->functions()) EXPECT_NE(f.begin, longest) << f.name;

  // Functions that all claim the code from their start to its end are cut where the next one
  // begins: each halfword is one function's.
  testing::ElfBytes overlapping = firmware;
  for (size_t at = symtab.sh_offset; at < symtab.sh_offset + symtab.sh_size; at += sizeof(Elf32_Sym)) {
    auto sym = firmware.get<Elf32_Sym>(at);
    if (ELF32_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_size == 0) continue;
    sym.st_size = text.sh_addr + text.sh_size - (sym.st_value & ~1u);
    overlapping.put(at, sym);
  }
  overlapping.write(image);
  symbols = Symbols::load(image, error);
  ASSERT_TRUE(symbols) << error;
  ASSERT_GT(symbols->functions().size(), 100u);
  for (size_t i = 0; i + 1 < symbols->functions().size(); ++i)
    EXPECT_EQ(symbols->functions()[i].end, symbols->functions()[i + 1].begin) << symbols->functions()[i].name;

  // Code sections 8 MB apart are refused.
  testing::ElfBytes spread = firmware;
  Elf32_Shdr rodata = firmware.section(".rodata");
  rodata.sh_flags |= SHF_EXECINSTR;
  rodata.sh_addr = text.sh_addr + (8u << 20);
  spread.put(firmware.header_of(".rodata"), rodata);
  spread.write(image);
  symbols = Symbols::load(image, error);
  EXPECT_FALSE(symbols);
  EXPECT_NE(error.find("its code sections are spread over 0x"), std::string::npos) << error;
  fs::remove(image);
}

// The firmware's shopping scenario (two purchases).
TEST(Coverage, OfTheFirmwareLeavesTheFatalHandlersAtZeroAndCountsEachPurchase) {
  std::string error;
  auto scenario = scenario::load_scenario(std::string(SCENARIOS_DIR) + "/shopping.yaml", error);
  ASSERT_TRUE(scenario) << error;
  auto prepared = scenario::prepare_board(*scenario, EV40_FIRMWARE_ELF, EV40_PICTURES_DIR, error);
  ASSERT_TRUE(prepared) << error;
  const auto symbols = Symbols::load(EV40_FIRMWARE_ELF, error);
  ASSERT_TRUE(symbols) << error;
  Coverage coverage(*symbols);
  sim::Machine& machine = prepared->board->machine();
  machine.add_execution_observer(&coverage);
  const scenario::RunResult result = scenario::run_scenario(*prepared->board, *scenario, prepared->font);
  machine.remove_execution_observer(&coverage);
  ASSERT_EQ(result.outcome, scenario::RunResult::Outcome::Passed);

  const std::regex receipt_line(R"( [A-Z][A-Z ]*\t+[0-9]+\.[0-9]+\t+[0-9]+\.[0-9]+\n)");
  const auto purchases = static_cast<uint64_t>(std::distance(
      std::sregex_iterator(result.uart_output.begin(), result.uart_output.end(), receipt_line), std::sregex_iterator()));
  ASSERT_GE(purchases, 2u);

  int fatal = 0;
  const Symbols::Function* price = nullptr;
  for (const Symbols::Function& f : symbols->functions()) {
    if (f.name == "calculoPrecio") price = &f;
    if (!f.name.starts_with("isr_") || !f.name.ends_with("_dummy")) continue;
    ++fatal;
    for (uint32_t at = f.begin; at < f.end; at += 4) EXPECT_EQ(coverage.count(at), 0u) << f.name;
  }
  EXPECT_EQ(fatal, 32);
  // calculoPrecio is inlined where it is used: each purchase is a call of it, and its lines
  // (five from its declaration) that run, run once per purchase, its statements whose code the
  // compiler merged into the next one's among them.
  ASSERT_TRUE(price && price->file >= 0);
  FileCoverage file = file_coverage(coverage.tracefile("shopping"), symbols->files()[price->file]);
  EXPECT_EQ(file.functions.at("calculoPrecio"), purchases);
  EXPECT_EQ(file.functions.at("calculoTotal"), purchases);
  for (int merged : {3, 4}) EXPECT_EQ(file.lines[price->line + merged], purchases) << "line " << price->line + merged;
  int run = 0;
  for (int line = price->line; line <= price->line + 5; ++line) {
    if (!file.lines.count(line) || file.lines.at(line) == 0) continue;
    ++run;
    EXPECT_EQ(file.lines.at(line), purchases) << "line " << line;
  }
  EXPECT_GT(run, 0);
}

// The core keeps the observers' log in its own loop when no tracer is attached, and in the
// loop that calls the tracer when one is: both give the same profile and tracefile of the
// firmware's shopping scenario (its conditional instructions, interrupts and full batches).
TEST(Profile, AndCoverageOfTheFirmwareAreTheSameWithATracerAttached) {
  std::string error;
  auto scenario = scenario::load_scenario(std::string(SCENARIOS_DIR) + "/shopping.yaml", error);
  ASSERT_TRUE(scenario) << error;
  const auto symbols = Symbols::load(EV40_FIRMWARE_ELF, error);
  ASSERT_TRUE(symbols) << error;
  std::string profiles[2], tracefiles[2];
  for (int traced = 0; traced < 2; ++traced) {
    auto prepared = scenario::prepare_board(*scenario, EV40_FIRMWARE_ELF, EV40_PICTURES_DIR, error);
    ASSERT_TRUE(prepared) << error;
    sim::Machine& machine = prepared->board->machine();
    Coverage coverage(*symbols);
    Profile profile(*symbols, machine);
    Ignoring ignoring;
    if (traced) machine.set_tracer(&ignoring);
    machine.add_execution_observer(&coverage);
    machine.add_execution_observer(&profile);
    const scenario::RunResult result = scenario::run_scenario(*prepared->board, *scenario, prepared->font);
    machine.remove_execution_observer(&coverage);
    machine.remove_execution_observer(&profile);
    machine.set_tracer(nullptr);
    ASSERT_EQ(result.outcome, scenario::RunResult::Outcome::Passed);
    profiles[traced] = profile.collapsed();
    tracefiles[traced] = coverage.tracefile("shopping");
  }
  EXPECT_EQ(profiles[0], profiles[1]);
  EXPECT_EQ(tracefiles[0], tracefiles[1]);
}

}  // namespace
}  // namespace ev40::host
