#!/usr/bin/env python3
"""Cases of tools/check-json-readers: each way of parsing JSON past the depth-checked reader
is found, in a small source tree made for the case; the reader's own calls, other parsers of
the same name, tests and what only comments or strings mention are not."""
import importlib.machinery
import importlib.util
import os
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
_loader = importlib.machinery.SourceFileLoader('check_json_readers', os.path.join(HERE, 'check-json-readers'))
_spec = importlib.util.spec_from_loader('check_json_readers', _loader)
check = importlib.util.module_from_spec(_spec)
_loader.exec_module(check)

# (name, file, its text, what is reported on which line, or None)
CASES = [
    ('the JSON library by its full name', 'app/src/render/a.cpp', 'auto d = nlohmann::json::parse(text);\n',
     (1, 'nlohmann::json::parse')),
    ('the ordered kind, without exceptions', 'app/src/render/a.cpp',
     'x;\nauto d = nlohmann::ordered_json::parse(t, nullptr, false);\n', (2, 'nlohmann::ordered_json::parse')),
    ('a local alias', 'render-app/src/spec.cpp', 'using Json = nlohmann::json;\nJson d = Json::parse(t);\n',
     (2, 'Json::parse')),
    ('an alias of any name', 'update-helper/src/ui.cpp', 'using Doc = nlohmann::json;\nauto d = Doc::parse(t);\n',
     (2, 'Doc::parse')),
    ('a check that it is JSON', 'core/src/transfers/a.cpp', 'if (json::accept(body)) {}\n', (1, 'json::accept')),
    ('the event reader', 'app/src/common/a.cpp', 'nlohmann::json::sax_parse(t, &sax);\n',
     (1, 'nlohmann::json::sax_parse')),
    ('a binary form', 'app/src/service/a.cpp', 'auto d = nlohmann::json::from_msgpack(bytes);\n',
     (1, 'from_msgpack')),
    ('the literal', 'app/src/service/a.cpp', 'auto d = R"({"a": 1})"_json;\n', (1, 'the _json literal')),
    ('a stream into a value', 'app/src/service/a.cpp', 'nlohmann::json doc;\nstd::ifstream in(p);\nin >> doc;\n',
     (3, '>> doc')),
    ('through the reader', 'app/src/render/a.cpp',
     'auto d = common::json::parse(t);\nauto e = common::json::parse_or_discarded<nlohmann::json>(t);\n', None),
    ('through the strict reader', 'app/src/render/a.cpp', 'auto n = common::json::parse_node(t);\n', None),
    ('other parsers of the name', 'app/src/desktop/a.cpp', 'auto u = url::parse(s);\nauto w = WebviewUrl::parse(s);\n',
     None),
    ('a comment and a string', 'app/src/render/a.cpp',
     '// nlohmann::json::parse(text) would not do\nconst char* m = "use json::parse( here";\n', None),
    ('a shift of a number', 'app/src/render/a.cpp', 'uint32_t bits = value >> shift;\nstd::vector<std::vector<int>> v;\n',
     None),
    ('a test', 'app/src/render/a_test.cpp', 'auto d = nlohmann::json::parse(text);\n', None),
    ('a fuzz target', 'app/src/render/a_fuzz.cpp', 'auto d = nlohmann::json::parse(text);\n', None),
    ('the test support', 'app/src/testing/stand_in.cpp', 'auto d = nlohmann::json::parse(text);\n', None),
    ('the reader itself', 'app/src/common/json/json_reader.cpp', 'return J::parse(text);\n', None),
]


def read(repo, rel):
    with open(os.path.join(repo, rel)) as f:
        return f.read()


class CheckJsonReaders(unittest.TestCase):
    def test_cases(self):
        for name, rel, text, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as repo:
                os.makedirs(os.path.dirname(os.path.join(repo, rel)), exist_ok=True)
                with open(os.path.join(repo, rel), 'w') as f:
                    f.write(text)
                found = [bypass for r in check.production_files(repo) for bypass in check.bypasses(r, read(repo, r))]
                if expected is None:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(found, [(rel, expected[0], expected[1])])

    def test_a_tree_with_a_bypass_fails(self):
        with tempfile.TemporaryDirectory() as repo:
            os.makedirs(os.path.join(repo, 'app/src/render'))
            with open(os.path.join(repo, 'app/src/render/a.cpp'), 'w') as f:
                f.write('auto d = nlohmann::json::parse(text);\n')
            self.assertEqual(check.main(['check-json-readers', repo]), 1)
            os.remove(os.path.join(repo, 'app/src/render/a.cpp'))
            self.assertEqual(check.main(['check-json-readers', repo]), 0)


if __name__ == '__main__':
    unittest.main()
