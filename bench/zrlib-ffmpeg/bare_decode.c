/* The bare loop beside the FFmpeg elements: demux an audio file, decode it with libavcodec and
 * resample every frame to 8 kHz S16 stereo with libswresample, in one thread, writing nothing.
 * What it costs is the decoder's and the resampler's own work, the floor under any worker.
 * Usage: bare_decode FILE  (prints the samples made on stdout; exit 1 on any failure). */
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <stdint.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') {
    fprintf(stderr, "usage: bare_decode FILE\n");
    return argc == 2 && (argv[1][1] == 'h' || argv[1][1] == '-') ? 0 : 2;
  }
  AVFormatContext* fmt = NULL;
  if (avformat_open_input(&fmt, argv[1], NULL, NULL) < 0 || avformat_find_stream_info(fmt, NULL) < 0) return 1;
  int stream = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, NULL, 0);
  if (stream < 0) return 1;
  const AVCodec* codec = avcodec_find_decoder(fmt->streams[stream]->codecpar->codec_id);
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  if (!dec || avcodec_parameters_to_context(dec, fmt->streams[stream]->codecpar) < 0) return 1;
  dec->thread_count = 1;
  if (avcodec_open2(dec, codec, NULL) < 0) return 1;
  AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
  SwrContext* swr = NULL;
  if (swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_S16, 8000, &dec->ch_layout, dec->sample_fmt, dec->sample_rate, 0,
                          NULL) < 0 ||
      swr_init(swr) < 0)
    return 1;
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  static int16_t out[2 * 8192];
  long long made = 0;
  int eof = 0;
  while (!eof) {
    int r = av_read_frame(fmt, pkt);
    if (r < 0) eof = 1;
    else if (pkt->stream_index != stream) {
      av_packet_unref(pkt);
      continue;
    }
    if (avcodec_send_packet(dec, eof ? NULL : pkt) < 0 && !eof) return 1;
    av_packet_unref(pkt);
    while (avcodec_receive_frame(dec, frame) == 0) {
      uint8_t* planes[1] = {(uint8_t*)out};
      int n = swr_convert(swr, planes, 8192, (const uint8_t**)frame->extended_data, frame->nb_samples);
      if (n < 0) return 1;
      made += n;
    }
  }
  printf("%lld\n", made);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  swr_free(&swr);
  avcodec_free_context(&dec);
  avformat_close_input(&fmt);
  return 0;
}
