#!/usr/bin/env python3
"""Cases of tools/game-log-truth: the highlights it reads from an OpenArena game log, counted from
the recording's marker; kills of others, suicides and deaths to the world are none; close kills
are one highlight, clipped to the recording, and notable with the watched player's awards; a log
without the marker is refused."""
import importlib.machinery
import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, 'game-log-truth')
_loader = importlib.machinery.SourceFileLoader('game_log_truth', TOOL)
_spec = importlib.util.spec_from_loader('game_log_truth', _loader)
truth = importlib.util.module_from_spec(_spec)
_loader.exec_module(truth)

MARKER = 'rec-start'
HEAD = ['  0:00 InitGame: \\g_gametype\\0\\mapname\\oa_dm4',
        '  0:02 Kill: 1 2 7: Sarge killed Grunt by MOD_ROCKET',  # before the marker: not in the recording
        '  0:08 say: UnnamedPlayer: rec-start']

# (name, log lines after the marker, duration, the highlights as (start, end, kills, awards))
CASES = [
    ('one kill, counted from the marker', ['  0:20 Kill: 1 3 4: Sarge killed Major by MOD_GRENADE'], 60,
     [(9.0, 14.0, 1, [])]),
    ('the minute rolls over', ['  1:05 Kill: 1 3 10: Sarge killed Major by MOD_RAILGUN'], 120, [(54.0, 59.0, 1, [])]),
    ('kills of others, suicides and the world are none',
     ['  0:20 Kill: 2 3 4: Grunt killed Major by MOD_GRENADE', '  0:21 Kill: 1 1 6: Sarge killed Sarge by MOD_ROCKET',
      '  0:22 Kill: 1022 1 22: <world> killed Sarge by MOD_FALLING', '  0:23 Kill: 3 1 3: Major killed Sarge by MOD_MG'],
     60, []),
    ('kills closer than the chain are one highlight',
     ['  0:20 Kill: 1 3 4: Sarge killed Major by MOD_GRENADE', '  0:23 Kill: 1 2 4: Sarge killed Grunt by MOD_GRENADE',
      '  0:27 Kill: 1 4 4: Sarge killed Tony by MOD_GRENADE'], 60, [(9.0, 17.0, 2, []), (16.0, 21.0, 1, [])]),
    ('clipped to the recording at both ends',
     ['  0:09 Kill: 1 3 4: Sarge killed Major by MOD_GRENADE', '  0:58 Kill: 1 2 4: Sarge killed Grunt by MOD_GRENADE'],
     50.5, [(0.0, 3.0, 1, []), (47.0, 50.5, 1, [])]),
    ('a kill after the recording ends is none', ['  1:30 Kill: 1 3 4: Sarge killed Major by MOD_GRENADE'], 60, []),
    ('garbled and foreign lines are passed over',
     ['garbage', '  0:1x Kill: 1 3 4: x', '  0:20 Kill: 1 3 4: Sarge killed Major by MOD_GRENADE\r', '\x00\xff',
      '  0:21 say: Sarge: Kill: 1 2 4: Sarge killed Grunt by MOD_GRENADE'], 60, [(9.0, 14.0, 1, [])]),
    ("the watched player's awards at a kill; others' awards are none",
     ['  0:20 Kill: 1 3 10: Sarge killed Major by MOD_RAILGUN', '  0:20 Award: 1 2: Sarge gained the IMPRESSIVE award!',
      '  0:20 Award: 3 1: Major gained the EXCELLENT award!', '  0:40 Kill: 1 2 4: Sarge killed Grunt by MOD_GRENADE',
      '  0:40 Award: 2 2: Grunt gained the IMPRESSIVE award!'],
     60, [(9.0, 14.0, 1, ['IMPRESSIVE']), (29.0, 34.0, 1, [])]),
]


class GameLogTruthTest(unittest.TestCase):
    def run_tool(self, lines, duration):
        with tempfile.TemporaryDirectory() as d:
            log = os.path.join(d, 'games.log')
            with open(log, 'w', encoding='utf-8') as f:
                f.write('\n'.join(lines) + '\n')
            return subprocess.run([sys.executable, TOOL, '--log', log, '--video', 'v/match.mp4', '--duration',
                                   str(duration), '--watched', '1', '--marker', MARKER],
                                  capture_output=True, text=True)

    def test_cases(self):
        for name, lines, duration, expected in CASES:
            with self.subTest(name):
                run = self.run_tool(HEAD + lines, duration)
                self.assertEqual(run.returncode, 0, run.stderr)
                doc = json.loads(run.stdout)
                self.assertEqual(doc['source_filename'], 'match.mp4')
                self.assertEqual(doc['duration_sec'], duration)
                got = [(h['start_sec'], h['end_sec'], h['kills'], h['awards']) for h in doc['highlights']]
                self.assertEqual(got, expected)
                self.assertEqual([h['notable'] for h in doc['highlights']],
                                 [kills > 1 or bool(awards) for _, _, kills, awards in expected])
                self.assertEqual([h['id'] for h in doc['highlights']],
                                 [f'kill-{i + 1}' for i in range(len(expected))])

    def test_a_log_without_the_marker_is_refused(self):
        run = self.run_tool(HEAD[:2] + ['  0:20 Kill: 1 3 4: Sarge killed Major by MOD_GRENADE'], 60)
        self.assertEqual(run.returncode, 1)
        self.assertIn('marker', run.stderr)
        self.assertEqual(run.stdout, '')

    def test_a_say_that_only_ends_in_the_marker_is_not_it(self):
        start, _, _ = truth.kills_after_marker(['  0:05 say: Sarge: not-rec-start'], MARKER, 1)
        self.assertIsNone(start)


if __name__ == '__main__':
    unittest.main()
