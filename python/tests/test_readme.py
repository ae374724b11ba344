"""The README's Python session runs as shown."""

from __future__ import annotations

import re

from conftest import PACKAGE_ROOT


def session():
    """(statement, expected output) pairs of the Python section's session."""
    text = (PACKAGE_ROOT.parent / "README.md").read_text()
    section = text.split("\n## Python\n", 1)[1].split("\n## ", 1)[0]
    (block,) = re.findall(r"```python\n(.*?)```", section, re.S)
    pairs = []
    for line in block.splitlines():
        if line.startswith(">>> "):
            pairs.append([line[4:], []])
        else:
            pairs[-1][1].append(line)
    return [(statement, "\n".join(output)) for statement, output in pairs]


def test_the_readme_session(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    namespace: dict = {}
    for statement, expected in session():
        try:
            try:
                code = compile(statement, "README", "eval")
            except SyntaxError:
                exec(compile(statement, "README", "exec"), namespace)
                shown = ""
            else:
                value = eval(code, namespace)
                shown = "" if value is None else repr(value)
        except Exception as failure:
            shown = f"{type(failure).__module__}.{type(failure).__qualname__}: {failure}"
        assert shown == expected, statement
