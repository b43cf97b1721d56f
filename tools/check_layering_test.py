#!/usr/bin/env python3
"""Cases of tools/check-layering: each include form, across libraries and inside the ordered
folders of a library, on small source trees made for the case."""
import importlib.machinery
import importlib.util
import os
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


if __name__ == '__main__':
    unittest.main()
