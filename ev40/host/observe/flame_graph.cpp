/*
 * Turns the text of collapsed stacks into one SVG string that needs no other file. Each line is
 * added to a tree of frames keyed by name, its cycles going to the root and to every frame on its
 * path, so a frame is at least as wide as its callees together. The tree's depth then fixes the
 * picture's height, and a recursive walk writes each frame as a rectangle and a text placed by its
 * share of the root's cycles. The script appended last reads positions, widths and titles back out
 * of those elements, so the markup and the script have to change together.
 */
#include "host/observe/flame_graph.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

namespace ev40::host {

namespace {

// A node stands for a call path, not for a function: one reached through two callers has two
// nodes. Its own cycles are not stored; they are what is left of `cycles` after the callees' are
// taken off.
struct Frame {
  uint64_t cycles = 0;  // its own and its callees'
  // Held by pointer because Frame is still incomplete here, and std::map is not specified to take
  // an incomplete type as its value.
  std::map<std::string, std::unique_ptr<Frame>> callees;  // drawn in name order
};

// The script has its own copies of these and of kCharWidth (X0, W, CHAR): a change here has to be
// made there too, or zooming places the frames wrongly.
constexpr double kLeft = 10, kWidth = 1180;  // the frames' area, in pixels
// The top margin holds the heading and the buttons, the bottom one the details and matched texts
// at height - 12.
constexpr int kFrameHeight = 16, kTop = 50, kBottom = 34;
// Frames narrower than this are left out (as are their callees, narrower still).
constexpr double kNarrowest = 0.1;
// The text's width a character, at the font size drawn: what fits in a frame is worked out
// from it, here and in the script when a zoom widens the frame.
constexpr double kCharWidth = 7;

// Needed for whatever goes between tags. The cast matters where char is signed: without it the
// bytes of a UTF-8 name would compare as negative, fall below 0x20 and turn into '?'.
std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        // Control characters are not XML's: a name with one shows a '?'.
        out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
    }
  }
  return out;
}

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// The name as it fits in `width` pixels: whole, cut short with "..", or nothing.
std::string label(const std::string& name, double width) {
  // The 6 pixels are a margin of 3 on each side, the text being drawn at x + 3. For a width of 50,
  // (50 - 6) / 7 gives 6 characters, so "scale_getWeight" becomes "scal.."; below 27 pixels fewer
  // than 3 fit and the frame stays blank.
  const auto fits = static_cast<long>((width - 6) / kCharWidth);
  if (fits < 3) return "";
  if (static_cast<long>(name.size()) <= fits) return name;
  return name.substr(0, static_cast<size_t>(fits - 2)) + "..";
}

// A warm colour from the name, the same for it in every graph; an exception's frames ("[irq]
// isr_tick", "[irq]") a cool one, apart from the code they interrupted.
std::string colour(const std::string& name) {
  // A 32-bit FNV-1a hash, whose multiplication is meant to wrap. It keeps no state between calls,
  // so a colour depends on the name alone.
  uint32_t hash = 2166136261u;
  for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  // Two separate bytes of the hash, each scaled to 0..1, vary the channels: warm colours get red
  // 205 to 255, green 0 to 230 and blue 0 to 55, cool ones red 60 to 120 and green 150 to 210 with
  // blue fixed.
  const double a = (hash & 0xff) / 255.0, b = ((hash >> 8) & 0xff) / 255.0;
  char text[32];
  if (name.starts_with("["))
    std::snprintf(text, sizeof text, "rgb(%d,%d,%d)", static_cast<int>(60 + 60 * a), static_cast<int>(150 + 60 * b), 230);
  else
    std::snprintf(text, sizeof text, "rgb(%d,%d,%d)", 205 + static_cast<int>(50 * a), static_cast<int>(230 * b),
                  static_cast<int>(55 * a));
  return text;
}

// The levels below `frame`: 0 for one without callees, 2 for the root of "main;f 30". Frames too
// narrow to be drawn count too.
int depth_of(const Frame& frame) {
  int deepest = 0;
  for (const auto& [name, callee] : frame.callees) deepest = std::max(deepest, 1 + depth_of(*callee));
  return deepest;
}

// Collects the frames' markup in out_. The total divides every position and width, so it must not
// be 0.
class Drawing {
 public:
  Drawing(uint64_t total, int height) : total_(total), height_(height) {}

  // `before` is the cycles to the left of this frame. With a total of 200, a frame of 50 cycles
  // after 100 others gets x = 10 + 1180 * 100 / 200 = 600 and a width of 295.
  void draw(const std::string& name, const Frame& frame, uint64_t before, int depth) {
    const double x = kLeft + kWidth * static_cast<double>(before) / static_cast<double>(total_);
    const double width = kWidth * static_cast<double>(frame.cycles) / static_cast<double>(total_);
    // The callees can be dropped unseen because none is wider than its caller. The caller still
    // adds this frame's cycles to its position, so the siblings to the right stay in place.
    if (width < kNarrowest) return;
    // SVG's y grows downwards, so deeper frames get smaller values. In a graph 132 high with two
    // levels under the root, the root is at 132 - 34 - 16 = 82 and the deepest frame at 50, just
    // kTop.
    const int y = height_ - kBottom - (depth + 1) * kFrameHeight;
    const double share = 100.0 * static_cast<double>(frame.cycles) / static_cast<double>(total_);
    const std::string shown = escaped(name);
    // The script gets the name back by stripping " (N cycles, P%)" from the title, so that wording
    // is part of the contract. The label is cut before it is escaped, so that no entity is cut in
    // half.
    out_ += "<g class=\"f\" data-c=\"" + std::to_string(frame.cycles) + "\"><title>" + shown + " (" +
            std::to_string(frame.cycles) + " cycles, " + number(share) + "%)</title><rect x=\"" + number(x) +
            "\" y=\"" + std::to_string(y) + "\" width=\"" + number(width) + "\" height=\"" +
            std::to_string(kFrameHeight - 1) + "\" fill=\"" + colour(name) + "\" rx=\"2\"/><text x=\"" +
            number(x + 3) + "\" y=\"" + std::to_string(y + kFrameHeight - 4) + "\">" + escaped(label(name, width)) +
            "</text></g>\n";
    // Callees are packed from their caller's left edge; its own cycles show as the uncovered part
    // on the right.
    uint64_t at = before;
    for (const auto& [callee_name, callee] : frame.callees) {
      draw(callee_name, *callee, at, depth + 1);
      at += callee->cycles;
    }
  }
  std::string& out() { return out_; }

 private:
  uint64_t total_;
  int height_;
  std::string out_;
};

// What a browser runs: zoom, details and search (see flame_graph.h).
constexpr const char* kScript = R"(
const W = 1180, X0 = 10, CHAR = 7;
const frames = [...document.querySelectorAll('g.f')].map(g => {
  const r = g.querySelector('rect'), t = g.querySelector('text'), title = g.querySelector('title').textContent;
  return {g, r, t, title, name: title.replace(/ \([0-9]+ cycles, [0-9.]+%\)$/, ''), cycles: +g.getAttribute('data-c'),
          x: +r.getAttribute('x'), w: +r.getAttribute('width'), y: +r.getAttribute('y')};
});
const details = document.getElementById('details'), unzoomButton = document.getElementById('unzoom');
const searchButton = document.getElementById('search'), matchedText = document.getElementById('matched');
function label(name, w) {
  const n = Math.floor((w - 6) / CHAR);
  return n < 3 ? '' : name.length <= n ? name : name.slice(0, n - 2) + '..';
}
function place(f, x, w) {
  f.r.setAttribute('x', x.toFixed(2)); f.r.setAttribute('width', w.toFixed(2));
  f.t.setAttribute('x', (x + 3).toFixed(2)); f.t.textContent = label(f.name, w);
}
function zoom(z) {
  const eps = 1e-6;
  for (const f of frames) {
    const inside = f.x >= z.x - eps && f.x + f.w <= z.x + z.w + eps;
    const below = f.y > z.y && f.x <= z.x + eps && f.x + f.w >= z.x + z.w - eps;
    f.g.style.display = inside && f.y <= z.y || below ? '' : 'none';
    f.g.style.opacity = below ? 0.6 : '';
    if (below) place(f, X0, W); else if (inside && f.y <= z.y) place(f, X0 + (f.x - z.x) * W / z.w, f.w * W / z.w);
  }
  unzoomButton.style.opacity = 1;
}
function unzoom() {
  for (const f of frames) { f.g.style.display = ''; f.g.style.opacity = ''; place(f, f.x, f.w); }
  unzoomButton.style.opacity = 0;
}
const bottom = Math.max(...frames.map(f => f.y));
for (const f of frames) {
  f.g.addEventListener('click', () => (f.y === bottom ? unzoom() : zoom(f)));
  f.g.addEventListener('mouseover', () => { details.textContent = f.title; });
  f.g.addEventListener('mouseout', () => { details.textContent = ' '; });
}
unzoomButton.addEventListener('click', unzoom);
let searching = false;
function search() {
  if (searching) {
    for (const f of frames) f.r.setAttribute('fill', f.r.getAttribute('data-fill') || f.r.getAttribute('fill'));
    searchButton.textContent = 'Search'; matchedText.textContent = ' '; searching = false;
    return;
  }
  const term = prompt('Search for a function (a regular expression)', '');
  if (!term) return;
  let re;
  try { re = new RegExp(term); } catch (e) { alert(e.message); return; }
  // The share of the total in matched frames, a matched frame's matched callees counted once.
  const spans = [];
  for (const f of frames) {
    if (!re.test(f.name)) continue;
    if (!f.r.getAttribute('data-fill')) f.r.setAttribute('data-fill', f.r.getAttribute('fill'));
    f.r.setAttribute('fill', 'rgb(230,0,230)');
    spans.push([f.x, f.x + f.w]);
  }
  spans.sort((a, b) => a[0] - b[0]);
  let covered = 0, end = -Infinity;
  for (const [a, b] of spans) { if (b <= end) continue; covered += b - Math.max(a, end); end = b; }
  searchButton.textContent = 'Reset search'; searching = true;
  matchedText.textContent = 'Matched: ' + (100 * covered / W).toFixed(2) + '%';
}
searchButton.addEventListener('click', search);
document.addEventListener('keydown', e => {
  if (e.key === 'Escape') unzoom();
  if ((e.ctrlKey || e.metaKey) && e.key === 'f') { e.preventDefault(); search(); }
});
)";

}  // namespace

std::string flame_graph_svg(const std::string& collapsed, const std::string& title) {
  Frame root;
  std::istringstream in(collapsed);
  for (std::string line; std::getline(in, line);) {
    // The last space separates the count, so names with spaces, as in "main;[irq] isr_tick 40",
    // stay whole.
    const size_t space = line.rfind(' ');
    uint64_t cycles = 0;
    // An empty stack, characters after the number and a sum past 64 bits are skipped. A missing or
    // too large number leaves `cycles` at 0, since from_chars does not store a failed result, and
    // goes the same way. Guarding the root's sum is enough, as no frame below holds more.
    if (space == std::string::npos || space == 0 ||
        std::from_chars(line.data() + space + 1, line.data() + line.size(), cycles).ptr != line.data() + line.size() ||
        cycles == 0 || root.cycles > UINT64_MAX - cycles)
      continue;
    root.cycles += cycles;
    Frame* at = &root;
    for (size_t begin = 0; begin < space;) {
      size_t end = line.find(';', begin);
      if (end == std::string::npos || end > space) end = space;
      // The lookup inserts a null pointer for a name new under this caller, filled in on the next
      // line.
      auto& callee = at->callees[line.substr(begin, end - begin)];
      if (!callee) callee = std::make_unique<Frame>();
      callee->cycles += cycles;
      at = callee.get();
      begin = end + 1;
    }
  }
  // One level more than the depth, for the root's own row "all".
  const int height = kTop + (depth_of(root) + 1) * kFrameHeight + kBottom;
  std::string out =
      "<?xml version=\"1.0\" standalone=\"no\"?>\n"
      "<svg version=\"1.1\" xmlns=\"http://www.w3.org/2000/svg\" width=\"1200\" height=\"" + std::to_string(height) +
      "\" viewBox=\"0 0 1200 " + std::to_string(height) +
      "\">\n<style>text { font-family: monospace; font-size: 12px; fill: #000; } g.f:hover rect { stroke: #000; "
      "stroke-width: 0.5; } g.f { cursor: pointer; } .button { cursor: pointer; fill: #333; } #title { font-size: "
      "17px; }</style>\n<rect width=\"100%\" height=\"100%\" fill=\"#f8f8f0\"/>\n<text id=\"title\" x=\"600\" y=\"24\" "
      "text-anchor=\"middle\">" + escaped(title) + "</text>\n<text id=\"unzoom\" class=\"button\" x=\"10\" y=\"24\" "
      "style=\"opacity: 0\">Reset zoom</text>\n<text id=\"search\" class=\"button\" x=\"1190\" y=\"24\" "
      "text-anchor=\"end\">Search</text>\n<text id=\"matched\" x=\"1190\" y=\"" + std::to_string(height - 12) +
      "\" text-anchor=\"end\"> </text>\n<text id=\"details\" x=\"10\" y=\"" + std::to_string(height - 12) + "\"> </text>\n";
  // Without a usable line the graph has only its heading and buttons; the 1 keeps the divisor from
  // being 0.
  Drawing drawing(std::max<uint64_t>(root.cycles, 1), height);
  if (root.cycles) drawing.draw("all", root, 0, 0);
  out += drawing.out();
  // CDATA lets the script use '<' and '&' unescaped, as long as it contains no "]]>". It comes
  // last because it looks the elements up as soon as it runs.
  out += "<script><![CDATA[" + std::string(kScript) + "]]></script>\n</svg>\n";
  return out;
}

}  // namespace ev40::host
