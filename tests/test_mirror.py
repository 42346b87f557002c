"""The mirror the harness takes from the machine's apt sources, for the guests and roots it
fetches Debian packages into."""

from harness.mirror import machine_mirror


def test_the_mirror_is_read_from_the_sources_before_any_index_is_downloaded(tmp_path, monkeypatch):
    # As on a machine whose lists a container image removed, or one not yet updated.
    (tmp_path / "lists" / "partial").mkdir(parents=True)
    conf = tmp_path / "apt.conf"
    conf.write_text(f'Dir::State::Lists "{tmp_path / "lists"}";\n')
    with_lists = machine_mirror()
    assert with_lists.startswith(("http://", "https://", "file:")), with_lists
    monkeypatch.setenv("APT_CONFIG", str(conf))
    assert machine_mirror() == with_lists
