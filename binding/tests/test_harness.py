import json
import urllib.error
import urllib.request


def post(url, body):
    request = urllib.request.Request(url, data=body, method="POST", headers={"content-type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=30) as reply:
            return reply.status, json.loads(reply.read())
    except urllib.error.HTTPError as refused:
        return refused.code, json.loads(refused.read())


def test_loopback_is_scripted_and_counts_what_it_received(loopback):
    loopback.push({"status": 503, "body": '{"detail":"busy"}'})
    assert post(loopback.url, b'{"first":1}') == (503, {"detail": "busy"})
    # With the script used up, a body that is no ostrivel request is refused.
    assert post(loopback.url, b"{}") == (400, {"detail": {"error_type": "invalid_request"}})
    assert loopback.count() == 2
    recorded = loopback.requests()
    assert [(r["method"], r["target"], r["body"]) for r in recorded] == [
        ("POST", "/ostrivel", '{"first":1}'),
        ("POST", "/ostrivel", "{}"),
    ]
    loopback.clear()
    assert loopback.count() == 0


def test_isolated_env_reaches_a_child_interpreter(isolated_env, run_python, tmp_path):
    isolated_env["CORVANTIS_EXTRA"] = "set for the child only"
    done = run_python(
        """
        import os
        print(os.environ["HOME"])
        print(sorted(n for n in os.environ if n.startswith("CORVANTIS_") or n.endswith("_API_KEY")))
        """,
        env=isolated_env,
    )
    assert done.returncode == 0, done.stderr
    home, names = done.stdout.splitlines()
    assert home == str(tmp_path / "home")
    assert names == "['CORVANTIS_EXTRA']"
