#include "media/local_input.hpp"

#include <system_error>

namespace media {

// Made from `ffmpeg -demuxers` of Debian 12's FFmpeg 5.1, less the referring demuxers and the
// capture devices (alsa, fbdev, iec61883, jack, kmsgrab, lavfi, libcdio, libdc1394, openal, oss,
// pulse, video4linux2, x11grab). A demuxer a later FFmpeg adds is refused until it is listed.
const std::string_view kLocalInputDemuxers =
    "3dostr,4xm,aa,aac,aax,ac3,ace,acm,act,adf,adp,ads,adx,aea,afc,aiff,aix,alaw,alias_pix,alp,amr,"
    "amrnb,amrwb,anm,apc,ape,apm,apng,aptx,aptx_hd,aqtitle,argo_asf,argo_brp,argo_cvg,asf,asf_o,ass,"
    "ast,au,av1,avi,avr,avs,avs2,avs3,bethsoftvid,bfi,bfstm,bin,bink,binka,bit,bitpacked,bmp_pipe,bmv,"
    "boa,brender_pix,brstm,c93,caf,cavsvideo,cdg,cdxl,cine,codec2,codec2raw,cri_pipe,data,daud,dcstr,"
    "dds_pipe,derf,dfa,dfpwm,dhav,dirac,dnxhd,dpx_pipe,dsf,dsicin,dss,dts,dtshd,dv,dvbsub,dvbtxt,dxa,"
    "ea,ea_cdata,eac3,epaf,exr_pipe,f32be,f32le,f64be,f64le,ffmetadata,film_cpk,filmstrip,fits,flac,"
    "flic,flv,frm,fsb,fwse,g722,g723_1,g726,g726le,g729,gdv,gem_pipe,genh,gif,gif_pipe,gsm,gxf,h261,"
    "h263,h264,hca,hcom,hevc,hnm,ico,idcin,idf,iff,ifv,ilbc,image2pipe,ingenient,ipmovie,ipu,ircam,iss,"
    "iv8,ivf,ivr,j2k_pipe,jacosub,jpeg_pipe,jpegls_pipe,jpegxl_pipe,jv,kux,kvag,libgme,libopenmpt,"
    "live_flv,lmlm4,loas,lrc,luodat,lvf,lxf,m4v,matroska,webm,mca,mcc,mgsts,microdvd,mjpeg,mjpeg_2000,"
    "mlp,mlv,mm,mmf,mods,moflex,mov,mp4,m4a,3gp,3g2,mj2,mp3,mpc,mpc8,mpeg,mpegts,mpegtsraw,mpegvideo,"
    "mpjpeg,mpl2,mpsub,msf,msnwctcp,msp,mtaf,mtv,mulaw,musx,mv,mvi,mxf,mxg,nc,nistsphere,nsp,nsv,nut,"
    "nuv,obu,ogg,oma,paf,pam_pipe,pbm_pipe,pcx_pipe,pfm_pipe,pgm_pipe,pgmyuv_pipe,pgx_pipe,phm_pipe,"
    "photocd_pipe,pictor_pipe,pjs,pmp,png_pipe,pp_bnk,ppm_pipe,psd_pipe,psxstr,pva,pvf,qcp,qdraw_pipe,"
    "qoi_pipe,r3d,rawvideo,realtext,redspark,rl2,rm,roq,rpl,rsd,rso,s16be,s16le,s24be,s24le,s32be,"
    "s32le,s337m,s8,sami,sbc,sbg,scc,scd,sdr2,sds,sdx,ser,sga,sgi_pipe,shn,siff,simbiosis_imx,sln,"
    "smjpeg,smk,smush,sol,sox,spdif,srt,stl,subviewer,subviewer1,sunrast_pipe,sup,svag,svg_pipe,svs,"
    "swf,tak,tedcaptions,thp,tiertexseq,tiff_pipe,tmv,truehd,tta,tty,txd,ty,u16be,u16le,u24be,u24le,"
    "u32be,u32le,u8,v210,v210x,vag,vbn_pipe,vc1,vc1test,vidc,vividas,vivo,vmd,vobsub,voc,vpk,vplayer,"
    "vqf,w64,wav,wc3movie,webm_dash_manifest,webp_pipe,webvtt,wsaud,wsd,wsvqa,wtv,wv,wve,xa,xbin,"
    "xbm_pipe,xmv,xpm_pipe,xvag,xwd_pipe,xwma,yop,yuv4mpegpipe";

std::vector<std::string> local_input_options() {
  return {"-protocol_whitelist", "file", "-format_whitelist", std::string(kLocalInputDemuxers)};
}

std::string local_input_url(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return "file:" + (ec ? path : absolute).string();
}

void append_local_input(std::vector<std::string>& args, std::string_view flag, const std::filesystem::path& path) {
  for (std::string& option : local_input_options()) args.push_back(std::move(option));
  if (!flag.empty()) args.emplace_back(flag);
  args.push_back(local_input_url(path));
}

}  // namespace media
