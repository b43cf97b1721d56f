#!/usr/bin/env python3
"""Cases of tools/check-layering: each include form, across libraries and inside the ordered
folders of a library, on small source trees made for the case; and the check of what the
compiler read, on small trees compiled for the case with the compiler and ninja, as the build
compiles the program (depfiles, `deps = gcc`)."""
import importlib.machinery
import importlib.util
import os
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
_loader = importlib.machinery.SourceFileLoader('check_layering', os.path.join(HERE, 'check-layering'))
_spec = importlib.util.spec_from_loader('check_layering', _loader)
check_layering = importlib.util.module_from_spec(_spec)
_loader.exec_module(check_layering)

# Headers every tree has, so that includes found beside a file resolve as they would.
HEADERS = [
    'common/text/text.hpp',
    'desktop/shell.hpp',
    'pipeline/headless_pipeline.hpp',
    'pipeline/graph/node.hpp',
    'pipeline/graph/runner.hpp',
    'pipeline/nodes/registry.hpp',
    'pipeline/analysis/analyze.hpp',
    'pipeline/documents/project_build.hpp',
    'project/pipeline_queue.hpp',
    'project/task_run.hpp',
    'project/exports/export_requests.hpp',
    'project/data/covers.hpp',
    'smart_clip/numeric.hpp',
    'smart_clip/llm/llm_request.hpp',
    'smart_clip/highlights/highlights.hpp',
]

# (name, file, its text, the violation expected or None)
CASES = [
    ('a quoted path from the root', 'desktop/window.cpp', '#include "pipeline/graph/runner.hpp"\n',
     'desktop/window.cpp: includes "pipeline/graph/runner.hpp", but desktop/ may not use pipeline/'),
    ('a path relative to the file', 'desktop/window.cpp', '#include "../pipeline/graph/runner.hpp"\n',
     'desktop/window.cpp: includes "../pipeline/graph/runner.hpp", but desktop/ may not use pipeline/'),
    ('angle brackets', 'desktop/window.cpp', '#include <pipeline/graph/runner.hpp>\n',
     'desktop/window.cpp: includes "pipeline/graph/runner.hpp", but desktop/ may not use pipeline/'),
    ('spaces inside the directive', 'desktop/window.cpp', '  #  include   <project/task_run.hpp>\n',
     'desktop/window.cpp: includes "project/task_run.hpp", but desktop/ may not use project/'),
    ('a relative path through its own folder', 'desktop/window.cpp', '#include "./../project/task_run.hpp"\n',
     'desktop/window.cpp: includes "./../project/task_run.hpp", but desktop/ may not use project/'),
    ('the test support from a library', 'desktop/window.cpp', '#include "testing/processes.hpp"\n',
     'desktop/window.cpp: includes "testing/processes.hpp", but desktop/ may not use testing/'),
    ('a library below, every form', 'desktop/window.cpp',
     '#include "common/text/text.hpp"\n#include <common/text/text.hpp>\n#include "../common/text/text.hpp"\n', None),
    ('its own header beside it', 'desktop/window.cpp', '#include "shell.hpp"\n#include "desktop/shell.hpp"\n', None),
    ('outside headers', 'desktop/window.cpp', '#include <gtk/gtk.h>\n#include <nlohmann/json.hpp>\n', None),
    ('a test may include anything', 'desktop/window_test.cpp', '#include "project/pipeline_queue.hpp"\n', None),
    ('the engine includes the nodes', 'pipeline/graph/runner.cpp', '#include "pipeline/nodes/registry.hpp"\n',
     'pipeline/graph/runner.cpp: includes "pipeline/nodes/registry.hpp", but pipeline/graph/ may not use '
     'pipeline/nodes/'),
    ('the engine includes the nodes by a relative path', 'pipeline/graph/runner.cpp',
     '#include "../nodes/registry.hpp"\n',
     'pipeline/graph/runner.cpp: includes "../nodes/registry.hpp", but pipeline/graph/ may not use pipeline/nodes/'),
    ('a node includes the analysis', 'pipeline/nodes/frames.cpp', '#include <pipeline/analysis/analyze.hpp>\n',
     'pipeline/nodes/frames.cpp: includes "pipeline/analysis/analyze.hpp", but pipeline/nodes/ may not use '
     'pipeline/analysis/'),
    ('the engine includes a project command', 'pipeline/analysis/analyze.cpp', '#include "project/task_run.hpp"\n',
     'pipeline/analysis/analyze.cpp: includes "project/task_run.hpp", but pipeline/ may not use project/'),
    ('the analysis includes the headless run', 'pipeline/analysis/analyze.cpp',
     '#include "pipeline/headless_pipeline.hpp"\n',
     'pipeline/analysis/analyze.cpp: includes "pipeline/headless_pipeline.hpp", but pipeline/analysis/ may not '
     'use the files of pipeline/ itself'),
    ('the exports include the project data', 'project/exports/exports.cpp',
     '#include "project/data/covers.hpp"\n',
     'project/exports/exports.cpp: includes "project/data/covers.hpp", but project/exports/ may not use '
     'project/data/'),
    ('downward inside the library', 'pipeline/analysis/analyze.cpp',
     '#include "pipeline/graph/node.hpp"\n#include "../nodes/registry.hpp"\n#include "analyze.hpp"\n', None),
    ('a command uses the engine and the exports', 'project/task_run.cpp',
     '#include "pipeline/analysis/analyze.hpp"\n#include "exports/export_requests.hpp"\n', None),
    ('a document the nodes write', 'pipeline/nodes/project_build.cpp',
     '#include "pipeline/documents/project_build.hpp"\n', None),
    ('a document includes the nodes', 'pipeline/documents/project_build.cpp',
     '#include "pipeline/nodes/registry.hpp"\n',
     'pipeline/documents/project_build.cpp: includes "pipeline/nodes/registry.hpp", but pipeline/documents/ may '
     'not use pipeline/nodes/'),
    ('the language-model requests include the highlights', 'smart_clip/llm/llm_request.cpp',
     '#include "../highlights/highlights.hpp"\n',
     'smart_clip/llm/llm_request.cpp: includes "../highlights/highlights.hpp", but smart_clip/llm/ may not use '
     'smart_clip/highlights/'),
    ('the highlights use the requests and the numbers', 'smart_clip/highlights/highlights.cpp',
     '#include <smart_clip/llm/llm_request.hpp>\n#include "smart_clip/numeric.hpp"\n', None),
    ('the numbers include a family', 'smart_clip/numeric.cpp', '#include "smart_clip/llm/llm_request.hpp"\n',
     'smart_clip/numeric.cpp: includes "smart_clip/llm/llm_request.hpp", but smart_clip/ may not use '
     'smart_clip/llm/'),
    ('a path that climbs out of the source root and back', 'desktop/window.cpp',
     '#include "../../src/pipeline/headless_pipeline.hpp"\n',
     'desktop/window.cpp: includes "../../src/pipeline/headless_pipeline.hpp", a path that climbs out of app/src; '
     'name it from its include root'),
    ('a test climbs out of the source root too', 'shell/startup/app_test.cpp',
     '#include "../../../src/common/text/text.hpp"\n',
     'shell/startup/app_test.cpp: includes "../../../src/common/text/text.hpp", a path that climbs out of app/src; '
     'name it from its include root'),
    ('an absolute path, in quotes or brackets', 'desktop/window.cpp',
     '#include "/work/app/src/pipeline/headless_pipeline.hpp"\n',
     'desktop/window.cpp: includes "/work/app/src/pipeline/headless_pipeline.hpp" by an absolute path; '
     'name it from its include root'),
    ('an absolute path in a test', 'desktop/window_test.cpp', '#include </usr/include/zlib.h>\n',
     'desktop/window_test.cpp: includes "/usr/include/zlib.h" by an absolute path; name it from its include root'),
    ('a relative path that stays inside the root', 'pipeline/graph/runner_test.cpp',
     '#include "../../common/text/text.hpp"\n', None),
    ('the families of common keep their order', 'common/files/paths.cpp',
     '#include "common/log/logger.hpp"\n#include "common/json/json_record.hpp"\n#include "common/error.hpp"\n',
     'common/files/paths.cpp: includes "common/log/logger.hpp", but common/files/ may not use common/log/'),
    ('the files of common itself are below its families', 'common/error.cpp', '#include "common/text/text.hpp"\n',
     'common/error.cpp: includes "common/text/text.hpp", but common/ may not use common/text/'),
    ('a folder with no place in the order', 'pipeline/extras/thing.cpp', '#include "pipeline/graph/node.hpp"\n',
     'pipeline/extras/thing.cpp: pipeline/extras/ has no place in the order of pipeline/ (add it to '
     'tools/check-layering)'),
]


def tree(root, extra_file, text):
    for header in HEADERS:
        os.makedirs(os.path.join(root, os.path.dirname(header)), exist_ok=True)
        open(os.path.join(root, header), 'w').close()
    os.makedirs(os.path.join(root, os.path.dirname(extra_file)), exist_ok=True)
    with open(os.path.join(root, extra_file), 'w') as f:
        f.write(text)


class CheckLayering(unittest.TestCase):
    def test_cases(self):
        for name, file, text, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                tree(root, file, text)
                found = check_layering.violations(root)
                self.assertEqual(found, [expected] if expected else [])

    def test_the_program_keeps_to_its_layers(self):
        self.assertEqual(check_layering.violations(os.path.join(HERE, '..', 'app', 'src')), [])


# The header a desktop file must not reach, and what the layers below it hold.
COMPILED_HEADERS = {
    'pipeline/graph/runner.hpp': '#pragma once\nint runner();\n',
    'pipeline/nodes/registry.hpp': '#pragma once\nint registry();\n',
    'common/text/text.hpp': '#pragma once\nint text();\n',
    'desktop/shell.hpp': '#pragma once\nint shell();\n',
}
REFUSED_RUNNER = 'but desktop/ may not use pipeline/'


class Compiled:
    """A source tree app/src with the given files and a build folder that compiles its .cpp
    files with g++ under ninja, each library's include root a link to its folder (the roots of
    the program do not let a path climb out of them; these do, so that only the check stands
    in the way), a unity batch for each list of `batches`."""

    def __init__(self, top, files, batches=()):
        self.src = os.path.join(top, 'repo', 'app', 'src')
        self.build = os.path.join(top, 'build')
        for rel, text in {**COMPILED_HEADERS, **files}.items():
            os.makedirs(os.path.dirname(os.path.join(self.src, rel)), exist_ok=True)
            with open(os.path.join(self.src, rel), 'w') as f:
                f.write(text)
        roots = []
        for library in ('desktop', 'common'):
            root = os.path.join(self.build, 'include-roots', library)
            os.makedirs(root)
            os.symlink(os.path.join(self.src, library), os.path.join(root, library))
            roots.append(f'-I{root}')
        lines = ['rule cxx',
                 f'  command = g++ -std=c++23 -fsyntax-only {" ".join(roots)} -MD -MF $out.d $in && touch $out',
                 '  depfile = $out.d', '  deps = gcc']
        batched = {rel for batch in batches for rel in batch}
        for rel in sorted(files):
            if rel.endswith('.cpp') and rel not in batched:
                lines.append(f'build obj/{rel}.o: cxx {os.path.join(self.src, rel)}')
        for index, batch in enumerate(batches):
            unity = os.path.join(self.build, 'Unity', f'unity_{index}_cxx.cxx')
            os.makedirs(os.path.dirname(unity), exist_ok=True)
            with open(unity, 'w') as f:
                f.write('/* generated by CMake */\n' +
                        ''.join(f'#include "{os.path.join(self.src, rel)}"\n' for rel in batch))
            lines.append(f'build Unity/unity_{index}_cxx.cxx.o: cxx Unity/unity_{index}_cxx.cxx')
        with open(os.path.join(self.build, 'build.ninja'), 'w') as f:
            f.write('\n'.join(lines) + '\n')
        done = subprocess.run(['ninja', '-C', self.build], capture_output=True, text=True)
        if done.returncode != 0:
            raise AssertionError(f'the case does not compile:\n{done.stdout}{done.stderr}')

    def refusals(self):
        return check_layering.compiled_violations(self.build, self.src)


@unittest.skipUnless(shutil.which('g++') and shutil.which('ninja'), 'needs g++ and ninja')
class CompiledForms(unittest.TestCase):
    """Each include form that compiles past the text check, refused from what the compiler read."""

    def refused(self, files, batches=()):
        with tempfile.TemporaryDirectory() as top:
            return Compiled(top, files, batches).refusals()

    def assertRefusesTheRunner(self, window_text, **extra):
        found = self.refused({'desktop/window.cpp': window_text, **extra})
        self.assertEqual(len(found), 1, found)
        self.assertTrue(found[0].startswith('desktop/window.cpp: the compiler read pipeline/graph/runner.hpp'), found)
        self.assertTrue(found[0].endswith(REFUSED_RUNNER), found)

    # Through a link to a folder: ninja's log keeps the path without its "..", and the folder before
    # it, so that it names no file (the program's include roots link no folder: there these two do
    # not compile, app_layering_compiler_refuses_a_path_out_of_the_root_*).
    def assertRefusesAClimbThroughTheRoot(self, window_text):
        found = self.refused({'desktop/window.cpp': window_text})
        self.assertEqual(found, ['desktop/window.cpp: the compiler read "include-roots/src/pipeline/graph/runner.hpp", '
                                 'a path that does not exist: it climbed through a link (ninja takes out each ".." '
                                 'with the folder before it), or the file is gone since the build'])

    def test_a_quoted_path_that_climbs_out_through_the_root(self):
        self.assertRefusesAClimbThroughTheRoot('#include "desktop/../../src/pipeline/graph/runner.hpp"\n')

    def test_angle_brackets_that_climb_out_through_the_root(self):
        self.assertRefusesAClimbThroughTheRoot('#include <desktop/../../src/pipeline/graph/runner.hpp>\n')

    def test_angle_brackets_that_climb_out_of_the_include_folder(self):
        self.assertRefusesTheRunner('#include <../../../repo/app/src/pipeline/graph/runner.hpp>\n')

    def test_a_comment_inside_the_directive(self):
        self.assertRefusesTheRunner('#include /* c */ "../pipeline/graph/runner.hpp"\n')

    def test_a_directive_continued_on_the_next_line(self):
        self.assertRefusesTheRunner('#include \\\n  "../pipeline/graph/runner.hpp"\n')

    def test_a_macro_that_names_the_header(self):
        self.assertRefusesTheRunner('#define H "../pipeline/graph/runner.hpp"\n#include H\n')

    def test_a_file_of_another_name_beside_the_source(self):
        self.assertRefusesTheRunner('#include "window_parts.inc"\n',
                                    **{'desktop/window_parts.inc': '#include "../pipeline/graph/runner.hpp"\n'})

    def test_the_text_check_misses_what_this_one_refuses(self):
        # The forms above are what the check of the text lets through; the spelling below it does see.
        with tempfile.TemporaryDirectory() as top:
            tree = Compiled(top, {'desktop/window.cpp': '#define H "../pipeline/graph/runner.hpp"\n#include H\n'})
            self.assertEqual(check_layering.violations(tree.src), [])
            self.assertEqual(len(tree.refusals()), 1)

    def test_what_may_be_read_passes(self):
        self.assertEqual(self.refused({
            'desktop/window.cpp': '#include "shell.hpp"\n#include <common/text/text.hpp>\n#include "../common/text/text.hpp"\n',
            'desktop/window_test.cpp': '#include "../pipeline/graph/runner.hpp"\n',
        }), [])

    def test_a_batch_names_the_file_that_opened_the_header(self):
        found = self.refused({
            'desktop/frame.cpp': '#include "shell.hpp"\n',
            'desktop/window.cpp': '#include "../pipeline/graph/runner.hpp"\n',
        }, batches=[['desktop/frame.cpp', 'desktop/window.cpp']])
        self.assertEqual(len(found), 1, found)
        self.assertTrue(found[0].startswith('desktop/window.cpp: the compiler read pipeline/graph/runner.hpp'), found)

    def test_the_order_of_a_library_s_folders(self):
        found = self.refused({'pipeline/graph/runner.cpp': '#define N "../nodes/registry.hpp"\n#include N\n'})
        self.assertEqual(len(found), 1, found)
        self.assertTrue(found[0].startswith('pipeline/graph/runner.cpp: the compiler read pipeline/nodes/registry.hpp'))
        self.assertTrue(found[0].endswith('but pipeline/graph/ may not use pipeline/nodes/'), found)

    def test_a_batch_of_two_ordered_folders_cannot_be_checked(self):
        found = self.refused({
            'pipeline/graph/runner.cpp': '#include "runner.hpp"\n',
            'pipeline/nodes/registry.cpp': '#include "registry.hpp"\n',
        }, batches=[['pipeline/graph/runner.cpp', 'pipeline/nodes/registry.cpp']])
        self.assertEqual(found, ['Unity/unity_0_cxx.cxx.o: one object compiles files of pipeline/graph/, pipeline/nodes/, '
                                 'folders of different levels; a unity batch holds the files of one level '
                                 '(--unity-groups), or what each read cannot be told apart'])

    def test_a_batch_of_one_level_s_folders(self):
        # The nodes and the precision pass may use each other: their batch is checked for each.
        files = {
            'pipeline/nodes/registry.cpp': '#include "registry.hpp"\n',
            'pipeline/precision/refine.cpp': '#include "../graph/runner.hpp"\n#include "../analysis/analyze.hpp"\n',
            'pipeline/analysis/analyze.hpp': '#pragma once\nint analyze();\n',
        }
        found = self.refused(files, batches=[['pipeline/nodes/registry.cpp', 'pipeline/precision/refine.cpp']])
        self.assertEqual(len(found), 1, found)
        self.assertTrue(found[0].startswith('pipeline/precision/refine.cpp: the compiler read pipeline/analysis/analyze.hpp'))
        self.assertTrue(found[0].endswith('but pipeline/precision/ may not use pipeline/analysis/'), found)
        self.assertEqual([check_layering.unity_group(f) for f in
                          ('pipeline/nodes/registry.cpp', 'pipeline/precision/refine.cpp', 'pipeline/graph/runner.cpp',
                           'state/task_store.cpp', 'common/error.cpp')],
                         ['pipeline_2', 'pipeline_2', 'pipeline_0', 'state', 'common_0'])

    def test_the_depfiles_another_generator_leaves(self):
        # Make's generator keeps each object's depfile beside it, its paths relative to the
        # folder above CMakeFiles/ where the compiler ran.
        with tempfile.TemporaryDirectory() as top:
            src = os.path.join(top, 'repo', 'app', 'src')
            for rel, text in {**COMPILED_HEADERS, 'desktop/window.cpp': ''}.items():
                os.makedirs(os.path.dirname(os.path.join(src, rel)), exist_ok=True)
                with open(os.path.join(src, rel), 'w') as f:
                    f.write(text)
            objects = os.path.join(top, 'build', 'app', 'CMakeFiles', 'kestrova_desktop.dir', 'src', 'desktop')
            os.makedirs(objects)
            with open(os.path.join(objects, 'window.cpp.o.d'), 'w') as f:
                f.write(f'CMakeFiles/kestrova_desktop.dir/src/desktop/window.cpp.o: \\\n {src}/desktop/window.cpp \\\n'
                        ' /usr/include/stdc-predef.h ../../repo/app/src/pipeline/graph/runner.hpp\n')
            found = check_layering.compiled_violations(os.path.join(top, 'build'), src)
            self.assertEqual(found, ['desktop/window.cpp: the compiler read pipeline/graph/runner.hpp (opened as '
                                     f'"{os.path.join(top, "build", "app")}/../../repo/app/src/pipeline/graph/runner.hpp"), '
                                     'but desktop/ may not use pipeline/'])

    def test_a_file_no_object_compiled(self):
        with tempfile.TemporaryDirectory() as top:
            tree = Compiled(top, {'desktop/window.cpp': '#include "shell.hpp"\n'})
            with open(os.path.join(tree.src, 'desktop', 'frame.cpp'), 'w') as f:
                f.write('#include "../pipeline/graph/runner.hpp"\n')
            self.assertEqual(tree.refusals(), [f'desktop/frame.cpp: no object of {os.path.realpath(tree.build)} '
                                               'compiled it (build the whole tree first)'])


if __name__ == '__main__':
    unittest.main()
