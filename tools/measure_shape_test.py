#!/usr/bin/env python3
"""Cases of tools/measure-shape: where a function begins and ends in the source forms that
hide or fake a brace, and which folders count as crowded, on small texts and trees made for
the case."""
import importlib.machinery
import importlib.util
import io
import os
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
_loader = importlib.machinery.SourceFileLoader('measure_shape', os.path.join(HERE, 'measure-shape'))
_spec = importlib.util.spec_from_loader('measure_shape', _loader)
measure_shape = importlib.util.module_from_spec(_spec)
_loader.exec_module(measure_shape)

# (name, source text, the functions expected as (name, first line, last line))
CASES = [
    ('one line and a signature over two lines',
     'int a() { return 1; }\n'
     'std::string\n'
     'b(int x,\n'
     '  int y) {\n'
     '  return {};\n'
     '}\n',
     [('a', 1, 1), ('b', 2, 6)]),
    ('braces inside strings, characters, comments and raw strings',
     'void f() {\n'
     '  const char* s = "}}}";\n'
     "  char c = '}';\n"
     '  // }\n'
     '  /* } */\n'
     '  auto r = R"x(}"})x";\n'
     '}\n'
     'void g() {}\n',
     [('f', 1, 7), ('g', 8, 8)]),
    ('an escaped quote and a digit separator',
     'void f() {\n'
     '  const char* s = "\\"}";\n'
     "  int n = 1'000'000;\n"
     "  char q = '\\'';\n"
     '}\n',
     [('f', 1, 5)]),
    ('braces in preprocessor lines',
     '#define OPEN {\n'
     '#define BODY(x) \\\n'
     '  { x }\n'
     'void f() {\n'
     '}\n',
     [('f', 4, 5)]),
    ('a template header counts toward the function',
     'template <class T, int N = 3>\n'
     'T f(T value) {\n'
     '  return value;\n'
     '}\n',
     [('f', 1, 4)]),
    ('namespaces, extern "C" and classes with their members',
     'namespace a {\n'
     'namespace {\n'
     'struct Point { int x{0}; int y = 1; };\n'
     '}\n'
     'class Runner : public Base {\n'
     ' public:\n'
     '  Runner() = default;\n'
     '  int run() const override {\n'
     '    return 0;\n'
     '  }\n'
     ' private:\n'
     '  struct Step { void go() {} };\n'
     '};\n'
     '}  // namespace a\n'
     'extern "C" {\n'
     'int kt_entry(void) { return 0; }\n'
     '}\n',
     [('Runner::run', 8, 10), ('Runner::Step::go', 12, 12), ('kt_entry', 16, 16)]),
    ('a constructor with brace initialisers',
     'Runner::Runner(int a, Job job)\n'
     '    : a_{a}, job_(std::move(job)), list_{1, 2} {\n'
     '  start();\n'
     '}\n',
     [('Runner::Runner', 1, 4)]),
    ('lambdas and local classes count toward their function',
     'int f() {\n'
     '  auto g = [&](int x) {\n'
     '    return x;\n'
     '  };\n'
     '  struct Local { int h() { return 1; } };\n'
     '  return g(Local{}.h());\n'
     '}\n',
     [('f', 1, 7)]),
    ('tables are not functions, their lambdas are',
     'const std::vector<Entry> kTable = {\n'
     '    {"a", 1},\n'
     '    {"b", [](const Args& args) -> Result {\n'
     '       return {};\n'
     '     }},\n'
     '};\n'
     'enum class Kind : int { A, B };\n'
     'static Registration r("x", [] {\n'
     '  go();\n'
     '});\n',
     [('kTable (lambda)', 3, 5), ('r (lambda)', 8, 10)]),
    ('operators, destructors and qualified names',
     'bool operator==(const A& a, const A& b) { return true; }\n'
     'A::~A() {}\n'
     'int ns::A::operator()(int x) const noexcept { return x; }\n'
     'auto B::value() const -> std::vector<int> { return {}; }\n'
     '[[nodiscard]] int attributed(int x) noexcept(true) { return x; }\n',
     [('operator==', 1, 1), ('A::~A', 2, 2), ('ns::A::operator()', 3, 3), ('B::value', 4, 4),
      ('attributed', 5, 5)]),
    ('a struct or an enum in a return type',
     'struct stat* lookup(const char* path) {\n'
     '  return nullptr;\n'
     '}\n'
     'enum AVPixelFormat pick(const enum AVPixelFormat* offered) { return offered[0]; }\n'
     'class Next {\n'
     '  int run() { return 1; }\n'
     '};\n',
     [('lookup', 1, 3), ('pick', 4, 4), ('Next::run', 6, 6)]),
]


def write(root, rel, text=''):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w') as f:
        f.write(text)


def long_function(lines):
    return 'void long_one() {\n' + '  step();\n' * (lines - 2) + '}\n'


class Functions(unittest.TestCase):
    def test_cases(self):
        for name, text, expected in CASES:
            with self.subTest(name):
                found = [(fn.name, fn.first, fn.last) for fn in measure_shape.functions_in('x.cpp', text)]
                self.assertEqual(found, expected)

    def test_the_limit_and_what_counts_as_production(self):
        with tempfile.TemporaryDirectory() as repo:
            write(repo, 'core/src/at_limit.cpp', long_function(80))
            write(repo, 'core/src/over_limit.cpp', long_function(81))
            write(repo, 'core/src/over_limit_test.cpp', long_function(200))
            write(repo, 'core/src/over_limit_fuzz.cpp', long_function(200))
            write(repo, 'core/src/testing/support.hpp', long_function(200))
            write(repo, 'bench/bench.cpp', long_function(200))
            found = [(fn.path, fn.name, fn.lines) for fn in measure_shape.long_functions(repo)]
            self.assertEqual(found, [('core/src/over_limit.cpp', 'long_one', 81)])


class Folders(unittest.TestCase):
    def test_only_a_folder_s_own_production_files_count(self):
        with tempfile.TemporaryDirectory() as repo:
            for i in range(41):
                write(repo, f'app/src/crowded/f{i}.cpp')
            for i in range(40):
                write(repo, f'app/src/full/f{i}.hpp')
                write(repo, f'app/src/full/f{i}_test.cpp')
                write(repo, f'app/src/full/f{i}_fuzz.cpp')
                write(repo, f'app/src/split/f{i}.cpp')
                write(repo, f'app/src/split/part/f{i}.cpp')
                write(repo, f'app/src/testing/f{i}.cpp')
            write(repo, 'app/src/split/one_more.cpp')
            write(repo, 'app/src/testing/one_more.cpp')
            write(repo, 'app/src/full/notes.md')
            self.assertEqual(measure_shape.crowded_folders(repo),
                             [('app/src/crowded', 41, False), ('app/src/split', 41, True)])


class Report(unittest.TestCase):
    def test_the_report_names_findings_and_keeps_exceptions_apart(self):
        with tempfile.TemporaryDirectory() as repo:
            write(repo, 'core/src/a.cpp', long_function(90))
            write(repo, 'core/src/table.cpp', long_function(120).replace('long_one', 'table'))
            saved = dict(measure_shape.EXCEPTIONS)
            measure_shape.EXCEPTIONS[('core/src/table.cpp', 'table')] = 'a generated table'
            try:
                out = io.StringIO()
                count = measure_shape.report(repo, out)
            finally:
                measure_shape.EXCEPTIONS.clear()
                measure_shape.EXCEPTIONS.update(saved)
            self.assertEqual(count, 1)
            text = out.getvalue()
            self.assertIn('Functions longer than 80 lines: 1\n    90  core/src/a.cpp:1  long_one\n', text)
            self.assertIn('   120  core/src/table.cpp:1  table: a generated table\n', text)

    def test_every_exception_names_a_long_function_of_the_tree(self):
        repo = os.path.join(HERE, '..')
        long_ones = {(fn.path, fn.name) for fn in measure_shape.long_functions(repo)}
        for key in measure_shape.EXCEPTIONS:
            with self.subTest(key):
                self.assertIn(key, long_ones)

    def test_the_tree_reads(self):
        self.assertGreater(len(measure_shape.long_functions(os.path.join(HERE, '..'), limit=5)), 100)


# (name, file below app/src, its text, the namespaces expected to differ from the folder)
NAMESPACE_CASES = [
    ('a family file in its namespace, with a nested group', 'perception/vad/vad.cpp',
     'namespace perception::vad {\nnamespace detail {\nint x();\n}\n}\n', []),
    ('a library file in the library namespace', 'state/store.hpp', 'namespace state {\nvoid f();\n}\n', []),
    ('a file named after itself', 'state/task_store.hpp', 'namespace task_store {\nvoid f();\n}\n',
     ['task_store']),
    ('the parent namespace is not the family', 'perception/vad/vad.cpp', 'namespace perception {\nvoid f() {}\n}\n',
     ['perception']),
    ('another library defines code in its name', 'pipeline/precision/refine.cpp',
     'namespace smart_clip {\nint refine() { return 1; }\n}\n', ['smart_clip']),
    ('types declared ahead and outside namespaces', 'shell/startup/main.cpp',
     'namespace state {\nclass TaskStore;\nstruct Options;\nenum class Kind : int;\n}\n'
     'namespace std {\ntemplate <> struct hash<X> { size_t operator()(const X&) const; };\n}\n'
     'namespace shell::startup {\n}\n', []),
    ('a specialisation of a template of another library, with its members', 'state/records.cpp',
     'namespace json_record {\nusing namespace state;\nnamespace {\nint helper() { return 1; }\n}\n'
     'template <>\nstruct Codec<Task> {\n  static void read();\n};\n'
     'void Codec<Other>::read(const Node& n, Other& out) {\n}\n}\n', []),
    ('a function beside a declaration ahead', 'state/records.cpp',
     'namespace json_record {\nstruct Node;\nvoid read(const Node&);\n}\n', ['json_record']),
    ('what an anonymous namespace holds is the file\'s own', 'shell/playback/server_test.cpp',
     'namespace {\nnamespace load {\nint go() { return 1; }\n}\n}\n', []),
    ('the test support keeps its own name', 'testing/processes.hpp',
     'namespace testing_support {\nvoid f();\n}\n', []),
]


class LibraryCounts(unittest.TestCase):
    def test_namespaces_against_folders(self):
        for name, rel, text, expected in NAMESPACE_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as repo:
                write(repo, 'app/src/' + rel, text)
                found = [ns for _, ns in measure_shape.foreign_namespaces(repo)]
                self.assertEqual(found, expected)

    def test_the_counts_of_a_small_tree(self):
        with tempfile.TemporaryDirectory() as repo:
            write(repo, 'app/src/state/store.hpp',
                  '#include <nlohmann/json.hpp>\nnamespace state {\n'
                  'std::expected<Store, std::string> open(const std::filesystem::path& p);\n'
                  'std::expected<std::vector<std::pair<int, int>>, std::string> pairs();\n'
                  'std::expected<void, common::Error> save();\n'
                  'std::expected<std::string, int> text();\n}\n')
            write(repo, 'app/src/state/store_test.cpp', 'std::expected<int, std::string> helper();\n')
            write(repo, 'app/src/state/a.cpp',
                  'namespace state {\nnamespace {\nstd::string errno_text(int e) { return {}; }\n}\n'
                  'auto dir = common::files::app_data_dir();\n}\n')
            write(repo, 'app/src/state/b.cpp',
                  'namespace state {\nstatic std::string errno_text(int e) { return {}; }\n'
                  'std::string shared_name() { return {}; }\nconst char* v = getenv("XDG_DATA_HOME");\n}\n')
            write(repo, 'app/src/state/c.cpp', 'namespace state {\nstd::string shared_name() { return {}; }\n'
                  'auto chosen = model_choices_from_environment();\n'
                  'struct AppPaths { static AppPaths from_environment(); };\n}\n')
            write(repo, 'app/src/state/d.cpp', 'namespace state {\nauto folders = common::files::AppPaths::from_environment();\n}\n')
            # The free temporary and resource folder functions read the environment as well: called,
            # with the namespace's last name only, or brought in with a using-declaration.
            write(repo, 'app/src/state/e.cpp', 'namespace state {\nauto t = common::files::temp_dir();\n}\n')
            write(repo, 'app/src/state/f.cpp', 'namespace state {\nauto r = common::files::resource_dir() / "x";\n}\n')
            write(repo, 'app/src/state/g.cpp', 'namespace state {\nnamespace files = common::files;\n'
                  'auto t = files::temp_dir();\n}\n')
            write(repo, 'app/src/state/h.cpp', 'namespace state {\nusing common::files::resource_dir;\n'
                  'auto r = resource_dir();\n}\n')
            # Folders handed in are no reading: the members of the same names, other functions named alike,
            # a comment or a text that names the free function.
            write(repo, 'app/src/state/i.cpp',
                  'namespace state {\nauto t = folders.temp_dir();\nauto u = rt->app_paths.temp_dir();\n'
                  'auto r = session.resource_dir();\nauto p = runtime::task_temp_dir(folders, id);\n'
                  'auto q = common::files::temp_dir_of(x);\n// was common::files::temp_dir()\n'
                  'const char* s = "common::files::resource_dir()";\n}\n')
            write(repo, 'app/src/testing/fixture.cpp', 'auto t = common::files::temp_dir();\n')
            # The composition roots read the folders once, where the program is put together.
            write(repo, 'app/src/shell/startup/app_main.cpp',
                  'namespace shell::startup {\nauto folders = common::files::AppPaths::from_environment();\n}\n')
            write(repo, 'update-helper/src/main.cpp', 'auto data = common::files::app_data_dir();\n')
            # The file that defines the reader is its implementation, not one more reader.
            write(repo, 'app/src/common/files/paths.cpp',
                  'namespace common::files {\nnamespace {\n'
                  'std::expected<std::filesystem::path, Error> app_data_dir() { return getenv("XDG_DATA_HOME"); }\n'
                  'std::filesystem::path temp_dir() { return getenv("TMPDIR"); }\n'
                  '}\nAppPaths AppPaths::from_environment() {\n  AppPaths folders;\n'
                  '  folders.data = *app_data_dir();\n  folders.temp = files::temp_dir();\n'
                  '  return folders;\n}\n}\n')
            counts = measure_shape.library_counts(repo)
            self.assertEqual(counts['string_errors'], ['app/src/state/store.hpp:3', 'app/src/state/store.hpp:4'])
            self.assertEqual(counts['data_folder_readers'],
                             ['app/src/state/a.cpp', 'app/src/state/b.cpp', 'app/src/state/d.cpp',
                              'app/src/state/e.cpp', 'app/src/state/f.cpp', 'app/src/state/g.cpp',
                              'app/src/state/h.cpp'])
            self.assertEqual(counts['repeated_helpers'], ['errno_text x2'])
            self.assertEqual(counts['json_headers'], ['app/src/state/store.hpp'])
            self.assertEqual(counts['namespaces'], [])

    def test_text_errors_of_callbacks_and_aliases(self):
        cases = [
            ('a function', 'std::expected<int, std::string> open();\n', [1]),
            ('a virtual function', 'struct S {\n  virtual std::expected<void, std::string> run() = 0;\n};\n', [2]),
            ('a future of one', 'std::future<std::expected<std::string, std::string>> TEST_evaluate(int x);\n', [1]),
            ('an alias', 'using Result = std::expected<nlohmann::ordered_json, std::string>;\n', [1]),
            ('a callback alias',
             'using Lookup = std::function<std::expected<std::optional<std::filesystem::path>, std::string>()>;\n', [1]),
            ('a callback alias over lines',
             'using Progress =\n    std::function<std::expected<void, std::string>(const std::string& m, double f)>;\n', [2]),
            ('a callback member', 'struct S {\n  std::function<std::expected<void, std::string>(int)> hook;\n};\n', [2]),
            ('a callback member over lines',
             'struct S {\n  std::function<std::expected<std::vector<std::pair<int, int>>,\n'
             '                             std::string>(int a,\n                                          int b)>\n'
             '      hook;\n};\n', [2]),
            ('a callback parameter',
             'void f(int a,\n       const std::function<std::expected<void, std::string>(const path&)>& allow);\n', [2]),
            ('a text in the parameters of a function',
             'std::expected<void, common::Error> f(const std::string& s, std::string t);\n', []),
            ('a text in the parameters of a callback',
             'std::function<std::expected<void, common::Error>(const std::string& message)> report;\n', []),
            ('an error value in an alias', 'using Result = std::expected<std::string, common::Error>;\n', []),
            ('an error value in a callback', 'using Url = std::function<std::expected<std::string, common::Error>()>;\n', []),
            ('a text view is no text error', 'std::function<std::expected<void, std::string_view>()> hook;\n', []),
            ('a plain text callback', 'std::function<std::string(const std::string&)> name;\n', []),
            ('in a comment', '// using Result = std::expected<int, std::string>;\n', []),
        ]
        for name, text, lines in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as repo:
                write(repo, 'app/src/state/hooks.hpp', 'namespace state {\n' + text + '}\n')
                write(repo, 'app/src/state/hooks_test.cpp', text)
                write(repo, 'app/src/state/hooks.cpp', text)
                write(repo, 'app/src/testing/hooks.hpp', text)
                found = measure_shape.string_error_functions(repo)
                self.assertEqual(found, [('app/src/state/hooks.hpp', line + 1) for line in lines])

    def test_the_gate_fails_only_over_a_baseline(self):
        counts = {key: ['x'] * 2 for key, _ in measure_shape.COUNTS}
        at = {key: 2 for key, _ in measure_shape.COUNTS}
        self.assertEqual(measure_shape.gate(counts, at, io.StringIO()), [])
        under = dict(at, namespaces=1)
        out = io.StringIO()
        self.assertEqual(measure_shape.gate(counts, under, out), ['namespaces'])
        self.assertIn('namespaces that differ from their folders: 2  OVER the baseline 1', out.getvalue())
        above = dict(at, json_headers=5)
        out = io.StringIO()
        self.assertEqual(measure_shape.gate(counts, above, out), [])
        self.assertIn('headers including nlohmann/json: 2  (under the baseline 5', out.getvalue())

    def test_the_baseline_names_every_count(self):
        self.assertEqual(set(measure_shape.read_baseline()), {key for key, _ in measure_shape.COUNTS})


# (name, TypeScript text, the functions expected as (name, first line, last line))
FRONTEND_CASES = [
    ('declarations, with a return type and without',
     'export function a(x: number): string {\n'
     '  return "}";\n'
     '}\n'
     'async function b() {\n'
     '}\n',
     [('a', 1, 3), ('b', 4, 5)]),
    ('a return type of an object type with methods in it',
     'function card(): { element: HTMLElement; refresh(shown: Set<string>): void; dispose(): void } {\n'
     '  return {\n'
     '    element,\n'
     '    dispose() {\n'
     '      off();\n'
     '    },\n'
     '  };\n'
     '}\n',
     [('card', 1, 8), ('dispose', 4, 6)]),
    ('arrow functions named by their variable, property or call',
     'const take = (list: unknown) => {\n'
     '  return list;\n'
     '};\n'
     'const handlers = {\n'
     '  open: async (id: string): Promise<void> => {\n'
     '  },\n'
     '};\n'
     'on("task-progress", (p) => {\n'
     '  show(p);\n'
     '});\n'
     'const short = (x: number) => x + 1;\n'
     'items.forEach(item => {\n'
     '});\n',
     [('take', 1, 3), ('open', 5, 6), ('on (callback)', 8, 10), ('forEach (callback)', 12, 13)]),
    ('braces in strings, templates, comments and regular expressions',
     'function f(): string {\n'
     '  const a = "{";\n'
     "  const b = '}';\n"
     '  const c = `${x ? "{" : `}${y}`}`;\n'
     '  // }\n'
     '  /* } */\n'
     '  const d = s.replace(/[{}]/g, "");\n'
     '  const e = total / count / 2;\n'
     '  return a;\n'
     '}\n'
     'function g() {}\n',
     [('f', 1, 10), ('g', 11, 11)]),
    ('methods of a class, and what is no function',
     'class Queue {\n'
     '  constructor(private readonly size: number) {\n'
     '  }\n'
     '  get length(): number {\n'
     '    return 0;\n'
     '  }\n'
     '  run(): void {\n'
     '    if (this.size) {\n'
     '      for (const x of y) {\n'
     '      }\n'
     '    }\n'
     '  }\n'
     '}\n',
     [('constructor', 2, 3), ('length', 4, 6), ('run', 7, 12)]),
]


class FrontendFunctions(unittest.TestCase):
    def test_cases(self):
        for name, text, expected in FRONTEND_CASES:
            with self.subTest(name):
                found = [(fn.name, fn.first, fn.last) for fn in measure_shape.ts_functions_in('x.ts', text)]
                self.assertEqual(found, expected)

    def test_the_limit_counts_each_function_with_those_inside_it(self):
        with tempfile.TemporaryDirectory() as repo:
            inner = 'function inner() {\n' + '  step();\n' * 79 + '}\n'
            write(repo, 'frontend/src/pages/page.ts', 'export function page() {\n' + inner + '}\n')
            write(repo, 'frontend/src/at_limit.ts', 'function fits() {\n' + '  step();\n' * 78 + '}\n')
            write(repo, 'frontend/test/page.test.ts', 'function long() {\n' + '  step();\n' * 200 + '}\n')
            found = [(fn.path, fn.name, fn.lines) for fn in measure_shape.frontend_long_functions(repo)]
            self.assertEqual(found, [('frontend/src/pages/page.ts', 'page', 83), ('frontend/src/pages/page.ts', 'inner', 81)])

    def test_the_front_end_reads(self):
        functions = []
        for rel in measure_shape.production_files(os.path.join(HERE, '..'), [measure_shape.FRONTEND_ROOT]):
            functions.extend(measure_shape.ts_functions_in(rel, measure_shape.read_text(os.path.join(HERE, '..'), rel)))
        self.assertGreater(len(functions), 100)


# (name, file below the repository, its text, the namespaces expected to differ from the folder)
TREE_NAMESPACE_CASES = [
    ('the media core in its namespace', 'core/src/decoding/probe.cpp',
     'namespace kestrova {\nnamespace internal {\nint x();\n}\n}\n', []),
    ('the media core under another name', 'core/src/decoding/probe.cpp', 'namespace probe {\nint x();\n}\n',
     ['probe']),
    ('the render app in its namespace', 'render-app/src/video_spec.cpp', 'namespace kestrova::render {\nint x();\n}\n',
     []),
    ('the update helper in its namespace', 'update-helper/src/run.cpp', 'namespace update_helper {\nint x();\n}\n', []),
    ('the update helper named after a file', 'update-helper/src/run.cpp', 'namespace update_run {\nint x();\n}\n',
     ['update_run']),
]

# (name, file, its text, the nested namespaces expected)
NESTED_CASES = [
    ('a file\'s namespace inside the folder\'s', 'app/src/desktop/gtk_window_frame.cpp',
     'namespace desktop::gtk_frame {\nvoid build() {}\n}\n', ['desktop::gtk_frame']),
    ('nested blocks', 'app/src/service/crash_dump.hpp',
     'namespace service {\nnamespace imp {\nvoid f();\n}\n}\n', ['service::imp']),
    ('the details of one are that one', 'app/src/desktop/framework_paths.cpp',
     'namespace desktop::framework::detail {\nvoid f() {}\n}\n', ['desktop::framework']),
    ('details and internals', 'app/src/common/json/json_record.hpp',
     'namespace common::json {\nnamespace detail {\nvoid f();\n}\nnamespace internal {\nvoid g();\n}\n}\n', []),
    ('a topic under internals', 'core/src/decoding/hardware_seam.hpp',
     'namespace kestrova::internal::hardware {\nvoid f();\n}\n', ['kestrova::internal::hardware']),
    ('types declared ahead', 'app/src/shell/windows/app_context.hpp',
     'namespace shell::windows {\nnamespace menus {\nstruct Menu;\n}\n}\n', []),
    ('inside an anonymous namespace', 'app/src/shell/playback/server.cpp',
     'namespace shell::playback {\nnamespace {\nnamespace url {\nint f() { return 1; }\n}\n}\n}\n', []),
    ('in a test', 'app/src/shell/playback/server_test.cpp',
     'namespace shell::playback::load {\nint f() { return 1; }\n}\n', []),
]


class TreeCounts(unittest.TestCase):
    def counts(self, files):
        with tempfile.TemporaryDirectory() as repo:
            for rel, text in files.items():
                write(repo, rel, text)
            return measure_shape.library_counts(repo)

    def test_namespaces_of_the_other_trees(self):
        for name, rel, text, expected in TREE_NAMESPACE_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as repo:
                write(repo, rel, text)
                self.assertEqual([ns for _, ns in measure_shape.foreign_namespaces(repo)], expected)

    def test_nested_namespaces(self):
        for name, rel, text, expected in NESTED_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as repo:
                write(repo, rel, text)
                self.assertEqual([ns for _, ns in measure_shape.nested_namespaces(repo)], expected)

    def test_nested_namespaces_count_once_with_their_files(self):
        counts = self.counts({
            'app/src/service/crash_dump.hpp': 'namespace service::imp {\nvoid f();\n}\n',
            'app/src/service/crash_dump.cpp': 'namespace service::imp {\nvoid f() {}\n}\n',
        })
        self.assertEqual(counts['nested_namespaces'],
                         ['service::imp (app/src/service/crash_dump.cpp, app/src/service/crash_dump.hpp)'])

    def test_environment_reads(self):
        counts = self.counts({
            'app/src/render/renderer_base.cpp': 'auto root = std::getenv("KESTROVA_RENDERER_ROOT");\n',
            'app/src/runtime/worker_process.cpp': 'extern char** environ;\nvoid spawn() { copy(environ); }\n',
            'app/src/service/http_client.cpp': 'const char* p = secure_getenv("https_proxy");\n',
            'app/src/desktop/framework_commands.cpp': 'auto d = g_getenv("XDG_CURRENT_DESKTOP");\n',
            'core/src/native_log.cpp': 'const char* path = getenv("KESTROVA_SESSION_LOG");\n',
            # The composition roots, tests, and what only names the environment.
            'app/src/shell/startup/app_startup.cpp': 'auto tmp = getenv("TMPDIR");\n',
            'render-app/src/main.cpp': 'auto audio = getenv("KESTROVA_RENDER_AUDIO_OVERRIDE");\n',
            'update-helper/src/main.cpp': 'auto home = getenv("HOME");\n',
            'app/src/render/renderer_base_test.cpp': 'auto root = getenv("KESTROVA_RENDERER_ROOT");\n',
            'app/src/state/ffmpeg_locator.cpp': '// getenv("PATH") is read at start-up\nauto s = "getenv(";\n'
                                                'auto v = environment_value(folders, "PATH");\nauto w = my_getenv(x);\n',
        })
        self.assertEqual(counts['environment_reads'],
                         ['app/src/desktop/framework_commands.cpp', 'app/src/render/renderer_base.cpp',
                          'app/src/runtime/worker_process.cpp', 'app/src/service/http_client.cpp',
                          'core/src/native_log.cpp'])

    def test_free_log_calls(self):
        counts = self.counts({
            'app/src/render/render_audio.cpp': 'void f() { common::log::log_event("info", "render", "x"); }\n',
            'app/src/project/task_run.cpp': 'namespace log = common::log;\nvoid f() { log::write_line("w", "c", "m"); }\n',
            'app/src/service/telemetry.cpp': 'using common::log::log_error;\nvoid f() { log_error("c", "m", "d"); }\n',
            'app/src/url_import/import_log.hpp': 'using namespace common::log;\n',
            # Start-up and the log itself; a log handed in; tests; a comment.
            'app/src/shell/startup/app_startup.cpp': 'void f() { common::log::log_event("info", "app", "x"); }\n',
            'app/src/common/log/logger.cpp': 'void f() { common::log::write_line("info", "log", "x"); }\n',
            'app/src/smart_clip/llm/llm_context.cpp': 'void f(S& s) { s.write_line("i", "c", "m"); log->write_line("a"); }\n',
            'app/src/render/render_audio_test.cpp': 'void f() { common::log::log_event("info", "t", "x"); }\n',
            'app/src/render/clip_renders.cpp': '// common::log::log_event() once wrote here\n',
        })
        self.assertEqual(counts['free_log_calls'],
                         ['app/src/project/task_run.cpp', 'app/src/render/render_audio.cpp',
                          'app/src/service/telemetry.cpp', 'app/src/url_import/import_log.hpp'])

    def test_mode_comparisons(self):
        cases = [
            ('a mode member with a literal', 'bool f() { return task.llmMode == "cloud"; }\n', [1]),
            ('a literal first', 'bool f() { return "candidates_only" != in_.preferences.analysisMode; }\n', [1]),
            ('a named text', 'bool f() { return config.recognitionMode != kCloudMode; }\n', [1]),
            ('a parameter and a member', 'bool f(std::string_view mode) {\n  return mode == "local" || mode_ == "x";\n}\n',
             [2, 2]),
            ('an enum', 'bool f() { return mode == RecognitionMode::Local || kind == Kind::Full; }\n', []),
            ('two modes', 'bool f() { return a.analysisMode == b.analysisMode; }\n', []),
            ('not a mode', 'bool f() { return model == "tiny" || node.kind == "x"; }\n', []),
            ('in a comment or a text', '// mode == "local"\nauto s = "mode == \\"local\\"";\n', []),
        ]
        for name, text, lines in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as repo:
                write(repo, 'app/src/project/task_run.cpp', text)
                write(repo, 'app/src/project/task_run_test.cpp', text)
                write(repo, 'update-helper/src/request.cpp', text)
                found = measure_shape.library_counts(repo)['mode_comparisons']
                self.assertEqual(found, [f'app/src/project/task_run.cpp:{line}' for line in lines] +
                                 [f'update-helper/src/request.cpp:{line}' for line in lines])

    def test_long_files(self):
        counts = self.counts({
            'app/src/desktop/gtk_backend.cpp': 'x\n' * 701,
            'app/src/desktop/gtk_backend.hpp': 'x\n' * 700,
            'app/src/desktop/gtk_backend_test.cpp': 'x\n' * 900,
            'core/src/rendering/segment_encoder.cpp': 'x\n' * 799 + 'last line without a break',
            'frontend/src/pages/project.ts': 'x\n' * 785,
            'frontend/test/project.test.ts': 'x\n' * 900,
            'bench/media_bench.cpp': 'x\n' * 900,
        })
        self.assertEqual(counts['long_files'],
                         ['core/src/rendering/segment_encoder.cpp (800 lines)', 'frontend/src/pages/project.ts (785 lines)',
                          'app/src/desktop/gtk_backend.cpp (701 lines)'])

    def test_the_other_trees_have_the_same_counts(self):
        counts = self.counts({
            'render-app/src/video_spec.hpp': '#include <nlohmann/json.hpp>\nnamespace kestrova::render {\n'
                                             'std::expected<VideoSpec, std::string> parse_video_spec(std::string_view t);\n}\n',
            'update-helper/src/a.cpp': 'namespace update_helper {\nnamespace {\nint trimmed(int x) { return x; }\n}\n}\n',
            'core/src/b.cpp': 'namespace kestrova {\nstatic int trimmed(int x) { return x; }\n}\n',
        })
        self.assertEqual(counts['string_errors'], ['render-app/src/video_spec.hpp:3'])
        self.assertEqual(counts['json_headers'], ['render-app/src/video_spec.hpp'])
        self.assertEqual(counts['repeated_helpers'], ['trimmed x2'])


if __name__ == '__main__':
    unittest.main()
