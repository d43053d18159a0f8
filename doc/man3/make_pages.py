#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The udiskapi(3) pages of the exports, made from the contract comments of
include/udiskapi.h and the examples in doc/man3/examples/ (README.md in this
folder tells how the comments read).

    make_pages.py [--check] [--out DIR] [--gzip DIR] HEADER DEF_FILE OVERVIEW EXAMPLES

Writes into DIR/man3 one page per comment, named after its first function,
a symbolic link to it for each further function, and udiskapi.3 (OVERVIEW
with every page in its SEE ALSO); with --gzip the same set compressed
(gzip -9n) into another folder, for installing. Every problem found is
printed with what to write where: an export of DEF_FILE without a
contract comment, a comment without its results or trace lines, a
parameter it does not describe, a page without an example, an example
without a page. With --check a problem fails the run (exit status 1);
without it the pages that can be made are still made.
"""
import argparse
import gzip
import os
import re
import sys
import textwrap
from dataclasses import dataclass, field

HEADER_NAME = "include/udiskapi.h"
README = "doc/man3/README.md"
EXAMPLES_NAME = "doc/man3/examples"
FIELDS = ("Returns", "Trace", "Threads", "Console")
MACRO_DELIMITERS = ".,:;)]?!"


@dataclass
class Function:
    name: str
    returns: str
    params: list  # [(type text, name)]
    line: int


@dataclass
class Block:
    line: int
    summary: str = ""
    description: list = field(default_factory=list)  # paragraphs
    params: dict = field(default_factory=dict)  # name -> text
    fields: dict = field(default_factory=dict)  # name -> (intro text, [(key, text)])
    functions: list = field(default_factory=list)

    @property
    def page(self):
        return self.functions[0].name

    def takes_handle(self):
        return all(any(t.startswith("DeviceHandle") for t, _ in f.params) for f in self.functions)


# --- reading the header ------------------------------------------------------

DECLARATION = re.compile(r"^UDISK_API\s+([^;()]+?)\s*UDISK_CALL\s+(\w+)\s*\(([^;]*?)\)\s*;", re.S | re.M)


def parse_params(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S).strip()
    if text in ("", "void"):
        return []
    params = []
    for part in text.split(","):
        part = " ".join(part.split())
        match = re.match(r"(.*?)(\w+)$", part)
        params.append((match.group(1).strip(), match.group(2)))
    return params


def comment_lines(text):
    """The lines of a /** ... */ comment without the comment marks."""
    lines = text.split("\n")
    lines[0] = lines[0][3:]  # after "/**"
    out = []
    for line in lines:
        line = line.rstrip()
        if line.endswith("*/"):
            line = line[:-2].rstrip()
        stripped = line.lstrip()
        if stripped.startswith("*"):
            line = stripped[1:]
            if line.startswith(" "):
                line = line[1:]
        out.append(line.rstrip())
    while out and not out[-1].strip():
        out.pop()
    return out


def parse_block(lines, start):
    block = Block(line=start)
    block.summary = lines[0].strip()
    current = None  # ("param", name) or ("field", name) or ("description",)
    paragraph = []

    def end_paragraph():
        if paragraph:
            block.description.append(" ".join(paragraph))
            paragraph.clear()

    for raw in lines[1:]:
        line = raw.rstrip()
        param = re.match(r"^`(\w+)`:\s*(.*)$", line)
        named = re.match(r"^(%s):\s*(.*)$" % "|".join(FIELDS), line)
        if param:
            end_paragraph()
            current = ("param", param.group(1))
            block.params[param.group(1)] = param.group(2)
        elif named:
            end_paragraph()
            current = ("field", named.group(1))
            block.fields[named.group(1)] = [named.group(2), []]
        elif not line.strip():
            end_paragraph()
            if current and current[0] == "description":
                current = None
        elif current and current[0] == "param":
            block.params[current[1]] += " " + line.strip()
        elif current and current[0] == "field":
            intro, items = block.fields[current[1]]
            item = None  # Returns and Trace are lists; the other fields text
            if current[1] == "Returns" and not line.startswith("   "):
                item = re.match(r"^  (\S(?:.*?\S)??)(?: {2,}|$)(.*)$", line)
            elif current[1] == "Trace":
                item = re.match(r'^  ("[^"]*")\s*(.*)$', line)
            if item:
                items.append([item.group(1), item.group(2).strip()])
            elif items:
                items[-1][1] = (items[-1][1] + " " + line.strip()).strip()
            else:
                block.fields[current[1]][0] = (intro + " " + line.strip()).strip()
        else:
            current = ("description",)
            paragraph.append(line.strip())
    end_paragraph()
    return block


def read_header(path):
    text = open(path, encoding="utf-8").read()
    blocks, loose = [], []
    # Every /** comment and every declaration, in order.
    events = [(m.start(), "comment", m) for m in re.finditer(r"/\*\*(?!\*).*?\*/", text, re.S)]
    events += [(m.start(), "declaration", m) for m in DECLARATION.finditer(text)]
    # A plain comment ends the declarations a contract comment documents
    # (not one inside a declaration or a contract comment).
    spans = [(m.start(), m.end()) for _, kind, m in events]
    events += [(m.start(), "end", m) for m in re.finditer(r"/\*(?!\*)", text)
               if not any(a <= m.start() < b for a, b in spans)]
    current = None
    for position, kind, match in sorted(events, key=lambda e: e[0]):
        line = text.count("\n", 0, position) + 1
        if kind == "comment":
            current = parse_block(comment_lines(match.group(0)), line)
            blocks.append(current)
        elif kind == "end":
            if current is not None and current.functions:
                current = None
        else:
            function = Function(match.group(2), " ".join(match.group(1).split()), parse_params(match.group(3)), line)
            if current is None:
                loose.append(function)
            else:
                current.functions.append(function)
    return [b for b in blocks if b.functions], [b for b in blocks if not b.functions], loose


def read_exports(path):
    """{name: ordinal} of the built lines of the .def file."""
    exports = {}
    for line in open(path, encoding="utf-8"):
        match = re.match(r"^\s+([A-Za-z_]\w*)\s+@(\d+)", line)
        if match:
            exports[match.group(1)] = int(match.group(2))
    return exports


# --- checks ------------------------------------------------------------------

def problems_of(blocks, orphans, loose, exports, examples, def_path):
    problems = []
    documented = {f.name: b for b in blocks for f in b.functions}
    for name, ordinal in exports.items():
        if name in documented:
            continue
        where = next((f.line for f in loose if f.name == name), None)
        if where is None:
            problems.append(f"{name} (ordinal {ordinal} in {def_path}) is not declared in {HEADER_NAME}")
        else:
            problems.append(f"{name} (ordinal {ordinal}) has no contract comment: write a /** ... */ comment above "
                            f"its declaration at {HEADER_NAME}:{where} ({README} tells what it holds)")
    for name in documented:
        if name not in exports:
            problems.append(f"{name} is documented in {HEADER_NAME} but is not an export of {def_path}")
    for block in orphans:
        problems.append(f"{HEADER_NAME}:{block.line}: a contract comment with no declaration below it")
    for block in blocks:
        where = f"{HEADER_NAME}:{block.line} ({block.page})"
        if not block.summary:
            problems.append(f"{where}: the comment's first line must say what the functions do")
        for name in ("Returns", "Trace"):
            if name not in block.fields or not (block.fields[name][0] or block.fields[name][1]):
                problems.append(f"{where}: no '{name}:' (see {README})")
        if "Threads" not in block.fields and not block.takes_handle():
            problems.append(f"{where}: no 'Threads:': say which threads may call it ({README})")
        if len(block.functions) > 1:
            text = " ".join([block.summary, *block.description, *block.params.values(),
                             *(" ".join([intro, *(f"{k} {t}" for k, t in items)])
                               for intro, items in block.fields.values())])
            for f in block.functions[1:]:
                if not re.search(rf"\b{f.name}\b", text):
                    problems.append(f"{where}: {f.name} ({HEADER_NAME}:{f.line}) is declared below this comment, "
                                    f"which does not mention it: give it a /** ... */ comment of its own, or say "
                                    f"what it does in this one")
        names = {n for f in block.functions for _, n in f.params}
        for name in sorted(names):
            if name not in block.params and name != "handle":
                problems.append(f"{where}: parameter `{name}` is not described: write \"`{name}`: ...\"")
        for name in block.params:
            if name not in names:
                problems.append(f"{where}: `{name}` is described but no function of the comment takes it")
        if block.page not in examples:
            problems.append(f"{where}: no example: write {EXAMPLES_NAME}/{block.page}.c ({README})")
    pages = {b.page for b in blocks}
    for name in sorted(examples):
        if name not in pages:
            problems.append(f"{EXAMPLES_NAME}/{name}.c: no page {name} (name it after the first function of "
                            f"its comment)")
    return problems


# --- mdoc --------------------------------------------------------------------

def escape(text):
    return text.replace("\\", "\\e")


def text_line(text):
    text = escape(text)
    text = re.sub(r"(^|\s)-(?=\d)", r"\1\\-", text)
    return "\\&" + text if text[:1] in (".", "'") else text


def quoted_arg(text):
    return '"' + escape(text).replace('"', '""') + '"'


def macro_arg(text):
    text = escape(text)
    # A word that reads as a macro name is text here.
    return "\\&" + text if re.fullmatch(r"[A-Z][a-z]{1,2}", text) else text


class Writer:
    """Text in the comments' conventions, as mdoc lines: export names as
    functions, `names` as parameters (or literals), UDISK_ names as
    constants, "quoted text" as quotations, one sentence a line."""

    def __init__(self, exports, params, mentioned):
        self.exports = exports
        self.params = params
        self.mentioned = mentioned  # export names met, for SEE ALSO

    def token_macro(self, token):
        """(macro, argument) for a token that takes a macro, else None."""
        if token.startswith('"') and token.endswith('"') and len(token) > 1:
            return "Dq", quoted_arg(token[1:-1])
        if token.startswith("`") and token.endswith("`") and len(token) > 1:
            name = token[1:-1]
            return ("Fa" if name in self.params else "Li"), macro_arg(name)
        if token in self.exports:
            self.mentioned.add(token)
            return "Fn", token
        if re.fullmatch(r"UDISK_[A-Z0-9_]+", token):
            return "Dv", token
        return None

    def lines(self, text):
        out, words = [], []
        tokens = [(m.group(0), m.start(), m.end()) for m in re.finditer(r'"[^"]*"|`[^`]*`|[^\s"`]+', text)]
        # Split punctuation off the words so that names are seen.
        pieces = []
        for token, start, end in tokens:
            if token[0] in '"`':
                pieces.append([token, start, end])
                continue
            match = re.fullmatch(r"([(\[]*)(.*?)([.,:;)\]?!']*)", token)
            lead, core, trail = match.groups()
            if core and not (core in self.exports or re.fullmatch(r"UDISK_[A-Z0-9_]+", core)):
                pieces.append([token, start, end])
                continue
            position = start
            for part in (lead, core, trail):
                if part:
                    pieces.append([part, position, position + len(part)])
                    position += len(part)

        def flush():
            if words:
                out.extend(sentence_lines(" ".join(words)))
                words.clear()

        i = 0
        while i < len(pieces):
            token, start, end = pieces[i]
            macro = self.token_macro(token)
            if macro is None:
                # Text glued to a following macro ("(cmdLogin") goes with the macro.
                if i + 1 < len(pieces) and pieces[i + 1][1] == end and self.token_macro(pieces[i + 1][0]) \
                        and re.fullmatch(r"[(\[]+", token):
                    flush()
                    name, argument = self.token_macro(pieces[i + 1][0])
                    line = [f".{name}", " ".join(token), argument]
                    i, end = i + 1, pieces[i + 1][2]
                else:
                    # A word glued to the piece before it belongs to that word.
                    if words and i > 0 and pieces[i - 1][2] == start and self.token_macro(pieces[i - 1][0]) is None:
                        words[-1] += token
                    else:
                        words.append(token)
                    i += 1
                    continue
            else:
                flush()
                line = [f".{macro[0]}", macro[1]]
            # What follows without a space: delimiters as arguments, other text after Ns.
            while i + 1 < len(pieces) and pieces[i + 1][1] == end:
                nxt = pieces[i + 1][0]
                nested = self.token_macro(nxt)
                if nested:
                    line += ["Ns", nested[0], nested[1]]
                elif all(c in MACRO_DELIMITERS for c in nxt):
                    line += list(nxt)
                else:
                    line += ["Ns", macro_arg(nxt)]
                end = pieces[i + 1][2]
                i += 1
            out.append(" ".join(line))
            i += 1
        flush()
        return out


def sentence_lines(text):
    """Text lines of at most 78 characters, a new one after each sentence."""
    parts = re.split(r"(?<=[.!?])\s+(?=[A-Z(\"])", text)
    sentences, pending = [], ""
    for part in parts:
        pending = f"{pending} {part}".strip()
        # Abbreviations do not end a sentence.
        if re.search(r"\b(e\.g|i\.e|etc|cf)\.$", pending):
            continue
        sentences.append(pending)
        pending = ""
    if pending:
        sentences.append(pending)
    return [text_line(line) for sentence in sentences
            for line in textwrap.wrap(sentence, 78, break_long_words=False, break_on_hyphens=False)]


def capitalised(text):
    return text[:1].upper() + text[1:]


def item_key(key, writer):
    macro = writer.token_macro(key)
    if macro:
        return f".It {macro[0]} {macro[1]}"
    return ".It " + text_line(key)


def tag_list(items, writer, out):
    out.append(".Bl -tag -width Ds")
    for key, text in items:
        out.append(item_key(key, writer))
        out.extend(writer.lines(text) if text else [])
    out.append(".El")


def render(block, exports, date, example, pages_of):
    mentioned = set()
    params = {n for f in block.functions for _, n in f.params}
    writer = Writer(exports, params, mentioned)
    out = [f'.\\" Made from the contract comment at {HEADER_NAME}:{block.line} and {EXAMPLES_NAME}/{block.page}.c',
           '.\\" by doc/man3/make_pages.py: edit those, not this page.',
           f".Dd {date}", f".Dt {block.page.upper()} 3", ".Os", ".Sh NAME"]
    names = [f.name for f in block.functions]
    for i, name in enumerate(names):
        out.append(f".Nm {name}" + (" ," if i + 1 < len(names) else ""))
    out.append(".Nd " + escape(block.summary[:1].lower() + block.summary[1:].rstrip(".")))
    out += [".Sh LIBRARY", "UDiskApi library", ".Pq libudiskapi , Fl ludiskapi", ".Sh SYNOPSIS", ".In udiskapi.h"]
    for f in block.functions:
        out.append(f".Ft {quoted_arg(f.returns) if ' ' in f.returns else f.returns}")
        args = " ".join(quoted_arg(f"{t} {n}".replace("* ", "*")) for t, n in f.params) or "void"
        out.append(f".Fn {f.name} {args}")

    out.append(".Sh DESCRIPTION")
    out += writer.lines(block.summary)
    for paragraph in block.description:
        out.append(".Pp")
        out += writer.lines(paragraph)
    described = [(n, block.params.get(n, "the device, a handle from OpenDevice"))
                 for n in dict.fromkeys(n for f in block.functions for _, n in f.params)]
    if described:
        out += [".Pp", "The arguments:", ".Bl -tag -width Ds"]
        for name, text in described:
            out.append(f".It Fa {name}")
            out += writer.lines(text)
        out.append(".El")
    if "Console" in block.fields:
        out += [".Ss Console", *writer.lines(capitalised(block.fields["Console"][0]))]

    out.append(".Sh THREADS")
    if "Threads" in block.fields:
        out += writer.lines(capitalised(block.fields["Threads"][0]))
    else:
        out += ["Two calls on the same handle must not overlap; calls on different handles",
                "may run at the same time.", "The call runs on the caller's thread."]

    intro, items = block.fields.get("Returns", ["", []])
    out.append(".Sh RETURN VALUES")
    out += writer.lines(intro) if intro else []
    if items:
        tag_list(items, writer, out)

    out += [".Sh EXAMPLES", ".Bd -literal -offset indent"]
    for line in example.rstrip("\n").split("\n"):
        line = escape(line)
        out.append("\\&" + line if line[:1] in (".", "'") else line)
        writer.mentioned.update(re.findall(r"\b(\w+)\s*\(", line))
    out.append(".Ed")

    out.append(".Sh DIAGNOSTICS")
    writer.mentioned.add("SetTraceSink")
    intro, items = block.fields.get("Trace", ["", []])
    if items:
        out += ["Lines traced to the receiver that", ".Fn SetTraceSink", "installed:"]
        tag_list(items, writer, out)
    else:
        out += writer.lines(intro) if intro and not re.fullmatch(r"(?i)none of its own\.?", intro) else []
        out += [("It adds" if len(names) == 1 else "They add") + " no lines of " +
                ("its" if len(names) == 1 else "their") + " own to the trace."]
    if block.takes_handle():
        out += [".Pp", "A transfer that fails traces its own line as well: the SCSI status the device",
                "answered with", ".Pq Dq IO_in_d ScsiStatus 2\\er\\en", "or the system's error text."]
        if any(key == "-2" for key, _ in block.fields.get("Returns", ["", []])[1]):
            out += ["The invalid handle traces", '.Dq "INVALID device HANDLE \\er\\en" .']

    see = {pages_of[n] for n in writer.mentioned if n in pages_of} - {block.page}
    see.add("udiskapi")
    out.append(".Sh SEE ALSO")
    ordered = sorted(see, key=str.lower)
    for i, page in enumerate(ordered):
        out.append(f".Xr {page} 3" + (" ," if i + 1 < len(ordered) else ""))
    return "\n".join(out) + "\n"


def overview(text, pages):
    """OVERVIEW with every page in its SEE ALSO."""
    lines = text.rstrip("\n").split("\n")
    start = lines.index(".Sh SEE ALSO")
    end = next((i for i in range(start + 1, len(lines)) if lines[i].startswith(".Sh ")), len(lines))
    refs = [(m.group(1), m.group(2)) for line in lines[start + 1:end]
            for m in [re.match(r"^\.Xr (\S+) (\S+)", line)] if m]
    refs += [(page, "3") for page in pages]
    refs = sorted(set(refs), key=lambda r: (r[1], r[0].lower()))
    see = [f".Xr {name} {section}" + (" ," if i + 1 < len(refs) else "") for i, (name, section) in enumerate(refs)]
    return "\n".join(lines[:start + 1] + see + lines[end:]) + "\n"


def write_tree(directory, files, links, compress):
    os.makedirs(directory, exist_ok=True)
    suffix = ".gz" if compress else ""
    wanted = {name + suffix for name in list(files) + list(links)}
    for old in os.listdir(directory):
        if old not in wanted:
            os.remove(os.path.join(directory, old))
    for name, text in files.items():
        path = os.path.join(directory, name + suffix)
        data = text.encode("utf-8")
        if compress:
            with open(path, "wb") as raw, gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9,
                                                       mtime=0) as f:
                f.write(data)
        elif not os.path.exists(path) or open(path, "rb").read() != data:
            with open(path, "wb") as f:
                f.write(data)
    for name, target in links.items():
        path = os.path.join(directory, name + suffix)
        if os.path.lexists(path) and not (os.path.islink(path) and os.readlink(path) == target + suffix):
            os.remove(path)
        if not os.path.lexists(path):
            os.symlink(target + suffix, path)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="fail on any problem")
    parser.add_argument("--out", help="folder to write man3/ into")
    parser.add_argument("--gzip", help="folder to write the compressed pages into")
    parser.add_argument("header")
    parser.add_argument("def_file")
    parser.add_argument("overview")
    parser.add_argument("examples")
    args = parser.parse_args()

    blocks, orphans, loose = read_header(args.header)
    exports = read_exports(args.def_file)
    examples = {os.path.splitext(n)[0]: os.path.join(args.examples, n)
                for n in os.listdir(args.examples) if n.endswith(".c")}
    root = os.path.dirname(os.path.dirname(os.path.abspath(args.header)))
    problems = problems_of(blocks, orphans, loose, exports, examples, os.path.relpath(args.def_file, root))
    for problem in problems:
        print(("error: " if args.check else "warning: ") + problem, file=sys.stderr)

    overview_text = open(args.overview, encoding="utf-8").read()
    date = re.search(r"^\.Dd (.+)$", overview_text, re.M).group(1)
    usable = [b for b in blocks if b.page in examples and all(f.name in exports for f in b.functions)]
    pages_of = {f.name: b.page for b in usable for f in b.functions}
    files, links = {}, {}
    for block in usable:
        example = open(examples[block.page], encoding="utf-8").read()
        # The page shows the program, not the source file's licence line.
        example = re.sub(r"\A/\* SPDX-License-Identifier: [^*]* \*/\n", "", example)
        files[block.page + ".3"] = render(block, set(exports), date, example, pages_of)
        for f in block.functions[1:]:
            links[f.name + ".3"] = block.page + ".3"
    files["udiskapi.3"] = overview(overview_text, sorted(b.page for b in usable))
    if args.out:
        write_tree(os.path.join(args.out, "man3"), files, links, compress=False)
    if args.gzip:
        write_tree(args.gzip, files, links, compress=True)
    return 1 if problems and args.check else 0


if __name__ == "__main__":
    sys.exit(main())
