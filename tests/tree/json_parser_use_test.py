#!/usr/bin/env python3
"""Outside input is decoded by base's checked JSON parser only (depth limit,
numbers beyond float64 refused, Go's wording). The JSON library's own parser
recurses and throws, so no product code calls it: this looks for its entry
points in client/ and platform/ (tests and base/ excepted).

Usage: json_parser_use_test.py <source root>"""

import os
import re
import sys
import unittest

# The library's parsing entry points, however the type is spelled.
PATTERNS = [
    re.compile(r"\b(?:json|Json|ordered_json|basic_json<[^>]*>)\s*::\s*"
               r"(?:parse|accept|sax_parse|from_cbor|from_msgpack|from_ubjson|from_bson|from_bjdata)\s*\("),
    re.compile(r"\bnlohmann\s*::\s*(?:detail\s*::\s*)?parser\b"),
    re.compile(r"\"\s*_json\b"),                   # "..."_json literals
    re.compile(r">>\s*\w*(?:\bj|[jJ]son\w*|[dD]oc)\s*;"),  # stream >> j;
]
PRODUCT = ["client", "platform"]
SOURCE = (".cpp", ".h", ".hpp", ".cc")


def is_test_file(name):
    return name.endswith(("_test.cpp", "_test.h")) or "test_support" in name or name.startswith("fake_")


def offending_lines(text):
    out = []
    for n, line in enumerate(text.splitlines(), 1):
        code = line.split("//", 1)[0]
        if any(p.search(code) for p in PATTERNS):
            out.append((n, line.strip()))
    return out


class Patterns(unittest.TestCase):
    """The check itself: what it must catch and what it must let through."""

    def test_catches_every_spelling(self):
        for bad in ["auto j = Json::parse(body);", "nlohmann::json::parse(s.begin(), s.end())",
                    "base::Json::accept(text)", "auto v = nlohmann::ordered_json::from_cbor(bytes);",
                    "in >> j;  // the first value", "stream >> body_json;", "auto x = R\"({})\"_json;",
                    "nlohmann::detail::parser<Json> p(...);", "Json::sax_parse(in, &sax);"]:
            self.assertTrue(offending_lines(bad), bad)

    def test_lets_the_checked_parser_and_shifts_through(self):
        for good in ["auto j = base::ParseJSON(body);", "auto v = base::DecodeJSONValue(text);",
                     "x = y >> 3;", "// in >> j was here", "uint32_t w = v >> jump;"]:
            self.assertEqual(offending_lines(good), [], good)


class Tree(unittest.TestCase):
    def test_product_code_uses_the_checked_parser_only(self):
        found, scanned = [], 0
        for top in PRODUCT:
            for folder, _, files in os.walk(os.path.join(ROOT, top)):
                for name in files:
                    if not name.endswith(SOURCE) or is_test_file(name):
                        continue
                    path = os.path.join(folder, name)
                    with open(path, encoding="utf-8", errors="replace") as f:
                        scanned += 1
                        for n, line in offending_lines(f.read()):
                            found.append("%s:%d: %s" % (os.path.relpath(path, ROOT), n, line))
        self.assertGreater(scanned, 100, "the tree was not where it was looked for")
        self.assertEqual(found, [], "the JSON library's parser called directly:\n" + "\n".join(found))


if __name__ == "__main__":
    ROOT = sys.argv[1]
    unittest.main(argv=[sys.argv[0], "-v"])
