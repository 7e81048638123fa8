def test_smoke(server):
    job = server.client()
    assert job.AllocRequest().assigned
    assert not server.pool_is_free()
    job.Release()
    assert server.pool_is_free()
    server.process.terminate()
    assert server.process.wait() == 0
