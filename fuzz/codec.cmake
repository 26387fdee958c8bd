loomview_fuzz(codec loomview_codec)
