#!/usr/bin/python3
# An RTSP server for the RTSP gateway's test: GStreamer's RTSP server
# (Debian's gir1.2-gst-rtsp-server-1.0 through python3-gi) on ADDR:PORT
# serving /tone, a live 8 kHz L16 tone in RTP over UDP only; "ready" on
# stdout once it listens.
#   rtsp_server.py ADDR PORT
import sys

import gi

gi.require_version('Gst', '1.0')
gi.require_version('GstRtsp', '1.0')
gi.require_version('GstRtspServer', '1.0')
from gi.repository import GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

Gst.init(None)
server = GstRtspServer.RTSPServer()
server.set_address(sys.argv[1])
server.set_service(sys.argv[2])
factory = GstRtspServer.RTSPMediaFactory()
factory.set_launch('( audiotestsrc is-live=true ! audioconvert ! audio/x-raw,rate=8000,channels=1 '
                   '! rtpL16pay name=pay0 pt=96 )')
factory.set_protocols(GstRtsp.RTSPLowerTrans.UDP)
factory.set_shared(True)
server.get_mount_points().add_factory('/tone', factory)
if server.attach(None) == 0:
    sys.exit('cannot listen on %s:%s' % (sys.argv[1], sys.argv[2]))
print('ready', flush=True)
GLib.MainLoop().run()
