#!/usr/bin/env python3
"""Runs the examples of the manual (README.md and docs/*.md) against the built tree, and checks
that every docs/ page is linked from the README and that every relative link resolves.

What runs: the fenced blocks tagged `console`. In them a line starting with `$ ` is a command
(a line ending in a backslash goes on on the next one); the lines after it, up to the next
command, are what it prints, and each of them must appear as a whole line of its output
(standard output and standard error together, in any order), where `...` stands for any text
and a run of blanks for any run of spaces and tabs.
A shown line `[exit N]` says the command exits N; otherwise it must exit 0. A command ending
in `&` runs in the background until the page's last command is done, its output unchecked.
Every other block (```sh, ```text, ```yaml, or no tag) is shown only: keep commands that need a
terminal, a browser, a network or a long run there.

Each page runs in a scratch folder of its own, its blocks in order (a file one command writes
is there for the next), each command in a shell of its own. The folder holds links to the
checkout's folders (firmware, tests, bench, ev40, docs) and to the build tree as `build`, so the
pages' paths work as they do in a checkout, and `ev40` is build/ev40/ev40 on PATH.

The pages' commands use the tools the bootstrap installs (gdb-multiarch, lcov, sigrok-cli,
vcd2fst, the Arm binutils, cmake) and curl and file.

  run_examples.py SOURCE_DIR BUILD_DIR [PAGE.md...]     (default: README.md and docs/*.md)
"""

import os
import re
import signal
import subprocess
import sys
import tempfile
from pathlib import Path

COMMAND_TIMEOUT = 120  # seconds; the longest example runs a few seconds
LINKED_FOLDERS = ("firmware", "tests", "bench", "ev40", "docs", "scripts", "cmake")
FENCE = re.compile(r"^(`{3,}|~{3,})\s*([\w+-]*)")


class Command:
    def __init__(self, page, line, text):
        self.page, self.line, self.text = page, line, text
        self.shown = []     # the lines it is shown to print
        self.status = 0
        self.status_shown = False


def console_commands(page):
    """The commands of the page's console blocks, each with what it is shown to print."""
    commands, errors = [], []
    lines = page.read_text(encoding="utf-8").splitlines()
    index = 0
    while index < len(lines):
        fence = FENCE.match(lines[index])
        if not fence:
            index += 1
            continue
        marker, tag, start = fence.group(1), fence.group(2), index + 1
        index += 1
        body = []
        while index < len(lines) and not lines[index].startswith(marker):
            body.append((index + 1, lines[index]))
            index += 1
        index += 1
        if tag != "console":
            continue
        block = []
        position = 0
        while position < len(body):
            number, text = body[position]
            if text.startswith("$ "):
                command = text[2:]
                while command.endswith("\\") and position + 1 < len(body):
                    position += 1
                    command = command + "\n" + body[position][1]
                block.append(Command(page, number, command))
            elif not block:
                errors.append(f"{page}:{number}: a console block starts with a command ($ ...)")
                block = None
                break
            elif re.fullmatch(r"\[exit \d+\]", text.strip()):
                if block[-1].status_shown:
                    errors.append(f"{page}:{number}: a second exit code for one command")
                block[-1].status = int(text.strip()[6:-1])
                block[-1].status_shown = True
            elif text.strip():
                block[-1].shown.append(text.rstrip())
            position += 1
        if block == []:
            errors.append(f"{page}:{start}: a console block without a command")
        commands += block or []
    return commands, errors


def shown_line_pattern(shown):
    """A shown line as a pattern: `...` any text, a run of blanks any run of spaces and tabs (a
    page shows the firmware's tabs as spaces)."""
    def literal(part):
        return r"[ \t]+".join(re.escape(word) for word in re.split(r"[ \t]+", part))
    parts = [literal(part) for part in shown.strip().split("...")]
    return re.compile(r"^[ \t]*" + ".*".join(parts) + r"[ \t]*$", re.MULTILINE)


def prepare_scratch(source, build, folder):
    for name in LINKED_FOLDERS:
        if (source / name).exists():
            (folder / name).symlink_to(source / name)
    (folder / "build").symlink_to(build)


def run_page(page, commands, source, build, environment):
    failures = []
    background = []
    with tempfile.TemporaryDirectory(prefix="ev40-docs-") as scratch:
        folder = Path(scratch)
        prepare_scratch(source, build, folder)
        try:
            for command in commands:
                where = f"{command.page.relative_to(source)}:{command.line}"
                if command.text.rstrip().endswith("&"):
                    with open(folder / f".background-{command.line}.log", "wb") as log:
                        background.append(subprocess.Popen(
                            ["bash", "-c", command.text.rstrip()[:-1]], cwd=folder,
                            env=environment, stdin=subprocess.DEVNULL, stdout=log,
                            stderr=subprocess.STDOUT, start_new_session=True))
                    continue
                try:
                    done = subprocess.run(
                        ["bash", "-c", command.text], cwd=folder, env=environment,
                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                        stderr=subprocess.STDOUT, timeout=COMMAND_TIMEOUT)
                except subprocess.TimeoutExpired:
                    failures.append(f"{where}: `{command.text}` still running after "
                                    f"{COMMAND_TIMEOUT} s")
                    continue
                output = done.stdout.decode("utf-8", errors="replace")
                problems = []
                if done.returncode != command.status:
                    problems.append(f"exit code {done.returncode}, the page says {command.status}")
                for shown in command.shown:
                    if not shown_line_pattern(shown).search(output):
                        problems.append(f"not printed: {shown}")
                if problems:
                    tail = "\n".join("      | " + line for line in output.splitlines()[-30:])
                    failures.append(f"{where}: `{command.text}`\n    " + "\n    ".join(problems)
                                    + "\n    its output (the end):\n" + tail)
        finally:
            for process in background:
                if process.poll() is None:
                    os.killpg(process.pid, signal.SIGTERM)
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    os.killpg(process.pid, signal.SIGKILL)
                    process.wait()
    return failures


def heading_anchors(page):
    """The anchors of a page's headings, as the usual Markdown renderers make them."""
    anchors, seen, in_fence = set(), {}, None
    for line in page.read_text(encoding="utf-8").splitlines():
        fence = FENCE.match(line)
        if fence and (in_fence is None or line.startswith(in_fence)):
            in_fence = None if in_fence else fence.group(1)
            continue
        if in_fence or not re.match(r"#{1,6} ", line):
            continue
        title = line.lstrip("#").strip().lower()
        slug = re.sub(r"[^\w\- ]", "", title.replace("`", "")).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        anchors.add(slug if count == 0 else f"{slug}-{count}")
    return anchors


def link_problems(pages, source):
    problems = []
    readme = source / "README.md"
    linked = set()
    for page in pages:
        text = page.read_text(encoding="utf-8")
        text_outside_code = re.sub(r"(?ms)^(`{3,}).*?^\1", "", text)
        text_outside_code = re.sub(r"`[^`\n]*`", "", text_outside_code)
        for target in re.findall(r"\]\(([^)\s]+)(?:\s+\"[^\"]*\")?\)", text_outside_code):
            if re.match(r"[a-z]+:", target):
                continue
            path, _, anchor = target.partition("#")
            resolved = (page.parent / path).resolve() if path else page.resolve()
            where = f"{page.relative_to(source)}: link {target}"
            if not resolved.exists():
                problems.append(f"{where}: no such file")
                continue
            if page == readme:
                linked.add(resolved)
            if anchor and resolved.suffix == ".md" and anchor not in heading_anchors(resolved):
                problems.append(f"{where}: no heading #{anchor} in {resolved.relative_to(source)}")
    for page in sorted((source / "docs").glob("*.md")):
        if page.resolve() not in linked:
            problems.append(f"README.md does not link docs/{page.name}")
    return problems


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    source, build = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    pages = [Path(name).resolve() for name in sys.argv[3:]] or \
        [source / "README.md"] + sorted((source / "docs").glob("*.md"))
    environment = dict(os.environ)
    environment["PATH"] = f"{build / 'ev40'}{os.pathsep}{environment.get('PATH', '')}"
    environment.pop("EV40_REBLESS", None)

    failures = link_problems(pages, source) if not sys.argv[3:] else []
    ran = 0
    for page in pages:
        commands, errors = console_commands(page)
        failures += errors
        failures += run_page(page, commands, source, build, environment)
        ran += len(commands)
        print(f"{page.relative_to(source)}: {len(commands)} commands", flush=True)
    for failure in failures:
        print("FAIL " + failure)
    print(f"{ran} commands run, {len(failures)} failures")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
