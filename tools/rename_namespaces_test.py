#!/usr/bin/env python3
"""Cases of tools/rename-namespaces on small trees made for the case: a namespace block and its
references, a type declared ahead in another folder, a reference a namespace around it would
capture, an old namespace split over several folders, a folder split into families (its files
moved, their paths and names followed everywhere, names of their own for the names that would
meet), a name that joins its folder's namespace from the global one, what is left for a hand,
and a second run that changes nothing."""
import importlib.machinery
import importlib.util
import os
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
_loader = importlib.machinery.SourceFileLoader('rename_namespaces', os.path.join(HERE, 'rename-namespaces'))
_spec = importlib.util.spec_from_loader('rename_namespaces', _loader)
rename_namespaces = importlib.util.module_from_spec(_spec)
_loader.exec_module(rename_namespaces)

RENAMES = {
    'local_vad': ['perception/vad'],
    'task_store': ['state'],
    'local_ai_runtime': ['local_ai/runtime'],
    'runtime_old': ['runtime'],
    'smart_clip': ['smart_clip', 'smart_clip/evidence', 'pipeline/precision'],
    'error': ['common'],
    'text': ['common/text'],
    'utf8': ['common/text'],
    'json_reader': ['common/json'],
    'json_record': ['common/json'],
}
SYMBOL_RENAMES = {
    'error': {'Kind': 'ErrorKind'},
    'utf8': {'is_valid': 'is_valid_utf8'},
    'json_record': {'parse': 'parse_node'},
}
GLOBAL_MOVES = {'InternalError': 'common'}
FAMILIES = {
    'common': {
        '.': ['error', 'internal_error'],
        'text': ['text', 'utf8'],
        'json': ['json_reader', 'json_record'],
    },
}
TABLES = {'RENAMES': RENAMES, 'SYMBOL_RENAMES': SYMBOL_RENAMES, 'GLOBAL_MOVES': GLOBAL_MOVES, 'FAMILIES': FAMILIES}

# (name, {file: text before}, {file: text after})
CASES = [
    ('a block, its closing comment and qualified references; strings stay',
     {'app/src/perception/vad/vad.hpp': 'namespace local_vad {\nint detect();\n}  // namespace local_vad\n',
      'app/src/shell/main.cpp': '#include "local_vad/x.hpp"\nint a = local_vad::detect();\n'
                                'const char* s = "local_vad::detect";\nusing namespace local_vad;\n'},
     {'app/src/perception/vad/vad.hpp': 'namespace perception::vad {\nint detect();\n}  // namespace perception::vad\n',
      'app/src/shell/main.cpp': '#include "local_vad/x.hpp"\nint a = perception::vad::detect();\n'
                                'const char* s = "local_vad::detect";\nusing namespace perception::vad;\n'}),
    ('a type declared ahead in another folder',
     {'app/src/state/task_store.hpp': 'namespace task_store {\nclass TaskStore {};\n}\n',
      'app/src/render/job.hpp': 'namespace task_store {\nclass TaskStore;\n}\nvoid run(task_store::TaskStore&);\n'},
     {'app/src/state/task_store.hpp': 'namespace state {\nclass TaskStore {};\n}\n',
      'app/src/render/job.hpp': 'namespace state {\nclass TaskStore;\n}\nvoid run(state::TaskStore&);\n'}),
    ('a reference that a namespace around it would capture starts from the global one',
     {'app/src/runtime/runtime.hpp': 'namespace runtime_old {\nstruct Runtime {};\n}\n',
      'app/src/local_ai/runtime/server.hpp': 'namespace local_ai_runtime {\nstruct Server {};\n}\n',
      'app/src/local_ai/runtime/server.cpp': 'namespace local_ai_runtime {\n'
                                             'void start(runtime_old::Runtime& rt, runtime::Runtime& same);\n}\n'},
     {'app/src/runtime/runtime.hpp': 'namespace runtime {\nstruct Runtime {};\n}\n',
      'app/src/local_ai/runtime/server.hpp': 'namespace local_ai::runtime {\nstruct Server {};\n}\n',
      'app/src/local_ai/runtime/server.cpp': 'namespace local_ai::runtime {\n'
                                             'void start(::runtime::Runtime& rt, ::runtime::Runtime& same);\n}\n'}),
    ('a namespace split over folders: the declared name picks the folder, plain names get qualified',
     {'app/src/smart_clip/numbers.hpp': 'namespace smart_clip {\nconstexpr int kLimit = 3;\n}\n',
      'app/src/smart_clip/evidence/frames.hpp': 'namespace smart_clip {\nstruct Frame {};\nint count(Frame f);\n}\n',
      'app/src/pipeline/precision/refine.cpp': 'namespace smart_clip {\n'
                                               'int refine(Frame f) { return count(f) + kLimit; }\n}\n',
      'app/src/shell/run.cpp': 'int n = smart_clip::count(smart_clip::Frame{}) + smart_clip::kLimit;\n'},
     {'app/src/smart_clip/numbers.hpp': 'namespace smart_clip {\nconstexpr int kLimit = 3;\n}\n',
      'app/src/smart_clip/evidence/frames.hpp': 'namespace smart_clip::evidence {\nstruct Frame {};\n'
                                                'int count(Frame f);\n}\n',
      'app/src/pipeline/precision/refine.cpp': 'namespace pipeline::precision {\n'
                                               'int refine(smart_clip::evidence::Frame f) { '
                                               'return smart_clip::evidence::count(f) + smart_clip::kLimit; }\n}\n',
      'app/src/shell/run.cpp': 'int n = smart_clip::evidence::count(smart_clip::evidence::Frame{}) + '
                               'smart_clip::kLimit;\n'}),
]


# A folder split into families: (name, {file: text before}, {file: text after}, notes), the trees
# compared whole, so a moved file is gone from where it was.
FAMILY_CASES = [
    ('files move to their family with their tests and fuzz targets; every mention of their paths follows',
     {'app/src/common/utf8.hpp': '#pragma once\n// Checks of UTF-8 text.\nnamespace utf8 {\nbool is_valid(int b);\n'
                                 '}  // namespace utf8\n',
      'app/src/common/utf8.cpp': '#include "common/utf8.hpp"\nnamespace utf8 {\n'
                                 'bool is_valid(int b) { return b > 0; }\nbool all(int b) { return is_valid(b); }\n}\n',
      'app/src/common/utf8_test.cpp': '#include "common/utf8.hpp"\nusing utf8::is_valid;\n'
                                      'bool a = is_valid(1) && utf8::is_valid(2);\n',
      'app/src/common/utf8_fuzz.cpp': '#include "common/utf8.hpp"\nint f() { return utf8::is_valid(3); }\n',
      'app/src/common/error.hpp': 'namespace error {\nenum class Kind { kFailed };\nstruct Error { Kind kind; };\n}\n',
      'app/src/state/store.cpp': '#include <common/utf8.hpp>\n// Refuses what utf8::is_valid (common/utf8.hpp) refuses.\n'
                                 'namespace state {\nerror::Error e{error::Kind::kFailed};\n'
                                 'bool ok = utf8::is_valid(4);\nconst char* s = "utf8::is_valid";\n'
                                 'std::string text, copy = text;\nnamespace u = utf8;\n}\n',
      'app/CMakeLists.txt': 'set(SOURCES\n  src/common/utf8.cpp\n  src/common/error.cpp\n)\n'
                            '# see common/utf8.*\n',
      'fuzz/targets.txt': 'utf8  app/src/common/utf8_fuzz.cpp  max_len=4096\n',
      'tools/check': "READERS = {'app/src/common/utf8.cpp'}  # through utf8::is_valid\n"},
     {'app/src/common/text/utf8.hpp': '#pragma once\n// Checks of UTF-8 text.\nnamespace common::text {\n'
                                      'bool is_valid_utf8(int b);\n}  // namespace common::text\n',
      'app/src/common/text/utf8.cpp': '#include "common/text/utf8.hpp"\nnamespace common::text {\n'
                                      'bool is_valid_utf8(int b) { return b > 0; }\n'
                                      'bool all(int b) { return is_valid_utf8(b); }\n}\n',
      'app/src/common/text/utf8_test.cpp': '#include "common/text/utf8.hpp"\nusing common::text::is_valid_utf8;\n'
                                           'bool a = is_valid_utf8(1) && common::text::is_valid_utf8(2);\n',
      'app/src/common/text/utf8_fuzz.cpp': '#include "common/text/utf8.hpp"\n'
                                           'int f() { return common::text::is_valid_utf8(3); }\n',
      'app/src/common/error.hpp': 'namespace common {\nenum class ErrorKind { kFailed };\n'
                                  'struct Error { ErrorKind kind; };\n}\n',
      'app/src/state/store.cpp': '#include <common/text/utf8.hpp>\n'
                                 '// Refuses what common::text::is_valid_utf8 (common/text/utf8.hpp) refuses.\n'
                                 'namespace state {\ncommon::Error e{common::ErrorKind::kFailed};\n'
                                 'bool ok = common::text::is_valid_utf8(4);\nconst char* s = "utf8::is_valid";\n'
                                 'std::string text, copy = text;\nnamespace u = common::text;\n}\n',
      'app/CMakeLists.txt': 'set(SOURCES\n  src/common/text/utf8.cpp\n  src/common/error.cpp\n)\n'
                            '# see common/text/utf8.*\n',
      'fuzz/targets.txt': 'utf8  app/src/common/text/utf8_fuzz.cpp  max_len=4096\n',
      'tools/check': "READERS = {'app/src/common/text/utf8.cpp'}  # through common::text::is_valid_utf8\n"},
     []),
    ('names that would meet get names of their own; an include root made for a moved header follows it',
     {'app/src/common/json_reader.hpp': 'namespace json_reader {\nconstexpr int kMaxDepth = 9;\nint parse(int t);\n}\n',
      'app/src/common/json_record.hpp': '#include "common/json_reader.hpp"\nnamespace json_record {\n'
                                        'int parse(int t);\nint read(int t) { return parse(t) + json_reader::parse(t); }\n}\n',
      'core/src/answer.cpp': '#include "common/json_reader.hpp"\n'
                             'int a = json_reader::parse(1) + json_reader::kMaxDepth;\n',
      'app/CMakeLists.txt': 'file(MAKE_DIRECTORY ${ROOT}/common)\n'
                            'file(CREATE_LINK ${SRC}/src/common/json_reader.hpp ${ROOT}/common/json_reader.hpp SYMBOLIC)\n'},
     {'app/src/common/json/json_reader.hpp': 'namespace common::json {\nconstexpr int kMaxDepth = 9;\nint parse(int t);\n}\n',
      'app/src/common/json/json_record.hpp': '#include "common/json/json_reader.hpp"\nnamespace common::json {\n'
                                             'int parse_node(int t);\n'
                                             'int read(int t) { return parse_node(t) + common::json::parse(t); }\n}\n',
      'core/src/answer.cpp': '#include "common/json/json_reader.hpp"\n'
                             'int a = common::json::parse(1) + common::json::kMaxDepth;\n',
      'app/CMakeLists.txt': 'file(MAKE_DIRECTORY ${ROOT}/common/json)\n'
                            'file(CREATE_LINK ${SRC}/src/common/json/json_reader.hpp ${ROOT}/common/json/json_reader.hpp '
                            'SYMBOLIC)\n'},
     []),
    ('a name of the global namespace joins its folder\'s: its declaration is wrapped, its uses qualified',
     {'app/src/common/internal_error.hpp': '#pragma once\n#include <stdexcept>\n\n// The internal failure.\n'
                                           'class InternalError : public std::runtime_error {\n public:\n'
                                           '  InternalError() : std::runtime_error("x") {}\n};\n',
      'app/src/common/text.cpp': 'namespace text {\nvoid f() { throw InternalError(); }\n}\n',
      'app/src/state/store.cpp': 'namespace state {\nvoid f() { throw InternalError(); }\n'
                                 'void g() { throw ::InternalError(); }\n}\n',
      'app/src/state/store_test.cpp': '// Throws InternalError.\nTEST(Store, Throws) { EXPECT_THROW(f(), InternalError); }\n'},
     {'app/src/common/internal_error.hpp': '#pragma once\n#include <stdexcept>\n\nnamespace common {\n\n'
                                           '// The internal failure.\n'
                                           'class InternalError : public std::runtime_error {\n public:\n'
                                           '  InternalError() : std::runtime_error("x") {}\n};\n\n'
                                           '}  // namespace common\n',
      'app/src/common/text/text.cpp': 'namespace common::text {\nvoid f() { throw InternalError(); }\n}\n',
      'app/src/state/store.cpp': 'namespace state {\nvoid f() { throw common::InternalError(); }\n'
                                 'void g() { throw ::common::InternalError(); }\n}\n',
      'app/src/state/store_test.cpp': '// Throws InternalError.\n'
                                      'TEST(Store, Throws) { EXPECT_THROW(f(), common::InternalError); }\n'},
     []),
    ('a file the table does not place goes to the family of its namespace, a test to its subject\'s',
     {'app/src/common/text_codes.hpp': 'namespace text {\nint code();\n}\n',
      'app/src/common/codes_test.cpp': '#include <string>\n#include "common/text_codes.hpp"\nint c = text::code();\n',
      'app/src/common/loose.cpp': 'int loose() { return 1; }\n'},
     {'app/src/common/text/text_codes.hpp': 'namespace common::text {\nint code();\n}\n',
      'app/src/common/text/codes_test.cpp': '#include <string>\n#include "common/text/text_codes.hpp"\n'
                                            'int c = common::text::code();\n',
      'app/src/common/loose.cpp': 'int loose() { return 1; }\n'},
     ['app/src/common/loose.cpp: no family of common/ for it (FAMILIES); left in common/']),
    ('two old namespaces that bring one name into a family, public or private, are named for a hand',
     {'app/src/common/text.hpp': 'namespace text {\nint trim(int s);\n}\n',
      'app/src/common/utf8.hpp': 'namespace utf8 {\nint trim(int s);\n}\n',
      'app/src/common/text.cpp': 'namespace text {\nnamespace fs = std::filesystem;\n'
                                 'namespace {\nint helper() { return 1; }\n}\n}\n',
      'app/src/common/utf8.cpp': 'namespace utf8 {\nnamespace fs = std::filesystem;\n'
                                 'namespace {\nint helper() { return 2; }\n}\n}\n'},
     {'app/src/common/text/text.hpp': 'namespace common::text {\nint trim(int s);\n}\n',
      'app/src/common/text/utf8.hpp': 'namespace common::text {\nint trim(int s);\n}\n',
      'app/src/common/text/text.cpp': 'namespace common::text {\nnamespace fs = std::filesystem;\n'
                                      'namespace {\nint helper() { return 1; }\n}\n}\n',
      'app/src/common/text/utf8.cpp': 'namespace common::text {\nnamespace fs = std::filesystem;\n'
                                      'namespace {\nint helper() { return 2; }\n}\n}\n'},
     ['common::text: helper comes from text, utf8: give it a name of its own (SYMBOL_RENAMES)',
      'common::text: trim comes from text, utf8: give it a name of its own (SYMBOL_RENAMES)']),
]


def write_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w') as f:
            f.write(text)


def read_tree(root, files):
    result = {}
    for rel in files:
        with open(os.path.join(root, rel)) as f:
            result[rel] = f.read()
    return result


def whole_tree(root):
    found = []
    for folder, dirs, files in os.walk(root):
        found += [os.path.relpath(os.path.join(folder, f), root) for f in files]
    return read_tree(root, sorted(found))


class RenameNamespaces(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.saved = {name: dict(getattr(rename_namespaces, name)) for name in TABLES}
        self.use_tables(TABLES)

    def tearDown(self):
        self.use_tables(self.saved)

    @staticmethod
    def use_tables(tables):
        for name, table in tables.items():
            getattr(rename_namespaces, name).clear()
            getattr(rename_namespaces, name).update(table)

    def test_cases_and_a_second_run(self):
        for name, before, after in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, before)
                rename_namespaces.rename(root)
                self.assertEqual(read_tree(root, before), after)
                rename_namespaces.rename(root)
                self.assertEqual(read_tree(root, before), after)

    def test_a_folder_split_into_families_and_a_second_run(self):
        for name, before, after, notes in FAMILY_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, before)
                changed, found = rename_namespaces.rename(root)
                self.assertEqual((whole_tree(root), found), (after, notes))
                self.assertEqual(changed, sorted(rel for rel in after if after[rel] != before.get(rel)))
                changed, found = rename_namespaces.rename(root)
                self.assertEqual((whole_tree(root), changed), (after, []))

    def test_a_dry_run_changes_nothing(self):
        name, before, after, notes = FAMILY_CASES[0]
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, before)
            changed, found = rename_namespaces.rename(root, dry_run=True)
            self.assertEqual(whole_tree(root), before)
            self.assertEqual(changed, sorted(rel for rel in after if after[rel] != before.get(rel)))

    def test_the_tree_has_moved(self):
        self.use_tables(self.saved)
        changed, notes = rename_namespaces.rename(os.path.join(HERE, '..'), dry_run=True)
        self.assertEqual((changed, notes), ([], []))


if __name__ == '__main__':
    unittest.main()
