#!/usr/bin/env python3
"""Cases of tools/check-json-parser-symbols: every way of turning JSON text into a value,
compiled as the build compiles, is found in the object, and so is every entry point of the JSON
value types compiled once that is only called there; code that only builds, reads and writes
JSON values is not; the reader's own object may hold the parser, and the instantiation's object
nothing but instantiations.

    check_json_parser_symbols_test.py [C++ compiler]
"""
import concurrent.futures
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, 'check-json-parser-symbols')
COMPILER = sys.argv[1] if len(sys.argv) > 1 else 'c++'

PROLOGUE = '#include "prologue.hpp"\nsize_t f(const std::string& s) {\n'
FLAGS = ['-std=c++23', '-O2']

# One case per way the library turns text into a value (each spelling of a way, `in >> doc` or
# `in >> h.member`, compiles to the same code).
BYPASSES = {
    'parse, of any JSON type': 'return nlohmann::basic_json<>::parse(std::string_view(s)).size();',
    'a stream into a value': 'struct H { nlohmann::ordered_json member; } h; std::istringstream in(s); '
                             'in >> h.member; return h.member.size();',
    'accept': 'return nlohmann::json::accept(s);',
    'a binary reader': 'return nlohmann::json::from_cbor(std::vector<uint8_t>(s.begin(), s.end())).size();',
    'the literal': 'using namespace nlohmann::literals; return "{}"_json.size() + s.size();',
}
# The same ways where the JSON value types are compiled once (common/json/json_instantiation.hpp),
# in a caller that the optimiser does not copy the entry point into (a debug build, a large
# caller): the entry points that are not templates are then only called, their code is in the
# instantiation's object.
INSTANTIATION_HEADER = os.path.abspath(os.path.join(HERE, '..', 'app', 'src', 'common', 'json',
                                                    'json_instantiation.hpp'))
EXTERN_PROLOGUE = PROLOGUE.replace('\n', '\n#include "%s"\n' % INSTANTIATION_HEADER, 1)
EXTERN_FLAGS = [*FLAGS, '-fno-inline', '-Wno-deprecated-declarations']
SPAN = '{s.data(), s.size()}'
EXTERN_BYPASSES = {
    'parse, compiled once': 'return nlohmann::ordered_json::parse(%s).size();' % SPAN,
    'accept, compiled once': 'return nlohmann::json::accept(%s);' % SPAN,
    'a binary reader, compiled once': 'return nlohmann::ordered_json::from_msgpack(%s).size();' % SPAN,
}
# An object that holds only a template's instantiation, as the JSON value types' own does.
INSTANTIATION_ONLY = 'template class std::vector<std::string>;'
HARMLESS = 'nlohmann::ordered_json v{{"a", s}, {"b", {1, 2.5}}}; std::ostringstream o; o << v; ' \
           'return v.dump(2).size() + o.str().size() + v.value("a", std::string()).size();'


def compile_object(folder, name, body, prologue=PROLOGUE, flags=FLAGS):
    source = os.path.join(folder, name + '.cpp')
    with open(source, 'w') as f:
        f.write(prologue + body + ('\n}\n' if prologue.rstrip().endswith('{') else '\n'))
    obj = os.path.join(folder, name + '.o')
    out = subprocess.run([COMPILER, *flags, '-c', source, '-o', obj], capture_output=True, text=True)
    if out.returncode != 0:
        raise AssertionError('%s does not compile: %s' % (name, out.stderr[-2000:]))
    return obj


def flagged(objects, allow=(), instantiation=()):
    args = [sys.executable, CHECK]
    for a in allow:
        args += ['--allow', a]
    for a in instantiation:
        args += ['--instantiation', a]
    out = subprocess.run(args + objects, capture_output=True, text=True)
    return out.returncode, out.stdout


def main():
    failures = []
    with tempfile.TemporaryDirectory() as folder:
        # The library's header compiled once, as a precompiled header every case uses.
        with open(os.path.join(folder, 'prologue.hpp'), 'w') as f:
            f.write('#include <nlohmann/json.hpp>\n#include <sstream>\n#include <vector>\n')
        subprocess.run([COMPILER, *FLAGS, '-x', 'c++-header', os.path.join(folder, 'prologue.hpp'), '-o',
                        os.path.join(folder, 'prologue.hpp.gch')], check=True)
        names = {name: 'case%d' % i for i, name in enumerate(BYPASSES)}
        extern_names = {name: 'extern_case%d' % i for i, name in enumerate(EXTERN_BYPASSES)}
        with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
            jobs = {name: pool.submit(compile_object, folder, names[name], body) for name, body in BYPASSES.items()}
            jobs.update({name: pool.submit(compile_object, folder, extern_names[name], body, EXTERN_PROLOGUE,
                                           EXTERN_FLAGS) for name, body in EXTERN_BYPASSES.items()})
            jobs['harmless'] = pool.submit(compile_object, folder, 'harmless', HARMLESS)
            jobs['instantiation only'] = pool.submit(compile_object, folder, 'instantiation', INSTANTIATION_ONLY,
                                                     '#include <string>\n#include <vector>\n')
            objects = {name: job.result() for name, job in jobs.items()}
        for name in BYPASSES:
            code, text = flagged([objects[name]])
            if code != 1 or os.path.basename(objects[name]) not in text:
                failures.append('not found: %s (%s)' % (name, text.strip()))
        for name in EXTERN_BYPASSES:
            code, text = flagged([objects[name]])
            if code != 1 or os.path.basename(objects[name]) not in text or '(it calls ' not in text:
                failures.append('not found: %s (%s)' % (name, text.strip()))
        code, text = flagged([objects['harmless']])
        if code != 0:
            failures.append('code that parses nothing was refused: ' + text.strip())
        instantiation = objects['instantiation only']
        code, text = flagged([instantiation, objects['accept']], instantiation=[os.path.basename(instantiation)])
        if code != 1 or os.path.basename(instantiation) in text:
            failures.append('an object of instantiations only was refused, or a bypass beside it was not: ' +
                            text.strip())
        code, text = flagged([objects['harmless']], instantiation=[os.path.basename(objects['harmless'])])
        if code != 1 or 'defines f of its own' not in text:
            failures.append('the instantiation\'s object was let define code of its own: ' + text.strip())
        first = objects[next(iter(BYPASSES))]
        code, text = flagged([first], allow=[os.path.basename(first)])
        if code != 0:
            failures.append('the allowed object was refused: ' + text.strip())
        archive = os.path.join(folder, 'lib.a')
        subprocess.run(['ar', 'rc', archive, objects['harmless'], objects['accept']], check=True)
        code, text = flagged([archive])
        if code != 1 or 'lib.a(%s)' % os.path.basename(objects['accept']) not in text or 'harmless' in text:
            failures.append('an archive member was not named: ' + text.strip())
    for f in failures:
        print(f)
    total = len(BYPASSES) + len(EXTERN_BYPASSES)
    print('%d of %d bypasses found' % (total - sum(f.startswith('not found') for f in failures), total))
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
