#!/usr/bin/env python3
"""Cases of tools/rename-namespaces on small trees made for the case: a namespace block and its
references, a type declared ahead in another folder, a reference a namespace around it would
capture, an old namespace split over several folders, and a second run that changes nothing."""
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
}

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


class RenameNamespaces(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.saved = dict(rename_namespaces.RENAMES)
        rename_namespaces.RENAMES.clear()
        rename_namespaces.RENAMES.update(RENAMES)

    def tearDown(self):
        rename_namespaces.RENAMES.clear()
        rename_namespaces.RENAMES.update(self.saved)

    def test_cases_and_a_second_run(self):
        for name, before, after in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                write_tree(root, before)
                rename_namespaces.rename(root)
                self.assertEqual(read_tree(root, before), after)
                rename_namespaces.rename(root)
                self.assertEqual(read_tree(root, before), after)

    def test_the_tree_has_moved(self):
        rename_namespaces.RENAMES.clear()
        rename_namespaces.RENAMES.update(self.saved)
        changed, notes = rename_namespaces.rename(os.path.join(HERE, '..'), dry_run=True)
        self.assertEqual((changed, notes), ([], []))


if __name__ == '__main__':
    unittest.main()
