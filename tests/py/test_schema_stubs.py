"""The Python stubs agree with the schema the module is built from."""

from proto_stubs import load


def test_stubs_load_and_encode_like_the_settled_forms():
    msp_pb2, msp_grpc = load("qel.msp")
    observer_pb2, _ = load("qel.observer")
    nav_pb2, _ = load("qel.nav")
    assert hasattr(msp_grpc, "MspServiceStub")
    assert msp_pb2.Attitude(roll=-1).SerializeToString() == bytes.fromhex("08ffffffffffffffffff01")
    assert observer_pb2.NotifyRequest(service_name="msp").SerializeToString() == bytes.fromhex("0a036d7370")
    assert nav_pb2.AltitudeData(data=1.5).SerializeToString() == bytes.fromhex("0d0000c03f")
    methods = [m.name for m in msp_pb2.DESCRIPTOR.services_by_name["MspService"].methods]
    assert len(methods) == 38 and methods[12] == "GetRC" and methods[-1] == "SetLedStripModeColorCmd"
