#!/usr/bin/env python3
"""Writes the vorlix(1) manual page from the checker's own help, so the page lists exactly the
commands, synopses and explanations the program prints.

Usage: vorlix-man.py VORLIX_PROGRAM VERSION OUTPUT
"""

import re
import subprocess
import sys


def run_help(program, *arguments):
    done = subprocess.run([program, *arguments, "--help"], capture_output=True, text=True,
                          check=False, env={"PATH": "/usr/bin:/bin", "LC_ALL": "C.UTF-8"})
    if done.returncode != 0:
        sys.exit(f"vorlix-man: {program} {' '.join(arguments)} --help failed "
                 f"({done.returncode}): {done.stderr.strip()}")
    return done.stdout


def roff(text):
    """Text for a roff line: backslashes and dashes escaped, no control character first."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    if text.startswith((".", "'")):
        text = "\\&" + text
    return text


def overview(program):
    """The description sentence, the (synopsis, summary) rows and the closing paragraphs."""
    text = run_help(program)
    head, _, rest = text.partition("\nCommands:\n")
    commands_part, _, tail = rest.partition("\n\n")
    description = [line for line in head.splitlines()[1:] if line.strip()]
    rows = []
    pending = None
    for line in commands_part.splitlines():
        # A long synopsis stands alone on its line, its summary on the next one, indented.
        if pending is not None:
            if not re.match(r"^ {4,}\S", line):
                sys.exit(f"vorlix-man: no summary after the command line {pending!r}")
            rows.append((pending, line.strip()))
            pending = None
            continue
        match = re.match(r"^  (\S.*?)\s{2,}(\S.*)$", line)
        if match:
            rows.append((match.group(1), match.group(2)))
        elif re.match(r"^  \S", line):
            pending = line.strip()
        else:
            sys.exit(f"vorlix-man: cannot read the command line {line!r}")
    if pending is not None:
        sys.exit(f"vorlix-man: no summary after the command line {pending!r}")
    if not rows:
        sys.exit("vorlix-man: the help lists no commands")
    paragraphs = [" ".join(p.split()) for p in tail.split("\n\n") if p.strip()]
    return " ".join(description), rows, paragraphs


def details(program, synopsis):
    """The command's own explanation: its help after the usage line and the summary."""
    name = synopsis.split()[0]
    lines = run_help(program, name).splitlines()
    if not lines or lines[0] != f"Usage: vorlix {synopsis}":
        sys.exit(f"vorlix-man: {name} --help does not begin with its synopsis")
    body = [line for line in lines[1:] if line.strip()]
    return " ".join(" ".join(body[1:]).split())


def page(program, version):
    description, rows, paragraphs = overview(program)
    out = [
        f'.TH VORLIX 1 "" "vorlix {roff(version)}" "User Commands"',
        ".SH NAME",
        "vorlix \\- " + roff("the Vorlix checker: keeps the machine usable while local AI "
                             "servers run"),
        ".SH SYNOPSIS",
        ".B vorlix",
        ".I command",
        "[\\fIoptions\\fR]",
        ".br",
        ".B vorlix",
        "\\fB\\-\\-help\\fR | \\fB\\-\\-version\\fR",
        ".SH DESCRIPTION",
        roff(description),
        "It measures the load against the processor count, memory pressure and swap; under",
        "overload it slows the local AI servers it knows, then holds them, and lets them",
        "continue when the machine is calm again. Each",
        ".B check",
        "records what it saw in JSON files in the data home, which",
        ".BR vorlix\\-menubar (1)",
        "reads.",
        ".SH COMMANDS",
    ]
    for synopsis, summary in rows:
        out += [".TP", ".B " + roff(synopsis), roff(summary)]
        more = details(program, synopsis)
        if more:
            out.append(roff(more))
    out += [
        ".SH OPTIONS",
        ".TP",
        "\\fB\\-h\\fR, \\fB\\-\\-help\\fR",
        "Print the commands, or with a command its own help, and exit.",
        ".TP",
        ".B \\-\\-version",
        "Print the version and exit.",
        ".SH ENVIRONMENT",
    ]
    for paragraph in paragraphs:
        if paragraph.startswith("Options:"):
            continue
        out.append(roff(paragraph))
        out.append(".PP")
    out += [
        "Commands that use other variables name them above.",
        ".SH EXIT STATUS",
        "0 on success, 1 when the command failed, 2 for a usage error.",
        ".SH SEE ALSO",
        ".BR vorlix\\-menubar (1),",
        ".BR systemctl (1)",
    ]
    return "\n".join(out) + "\n"


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    program, version, output = sys.argv[1:]
    text = page(program, version)
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
