package quor.nolk.audio;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Path;
import java.util.Objects;

/**
 * Audio fingerprints from Java: WAV decoding, spectral-peak signatures, matching against an
 * {@link Index} of references, and the deterministic test signal.
 *
 * <p>The native library loads from the path in the system property {@value #LIBRARY_PROPERTY}
 * when it is set (relative to the working directory unless absolute), otherwise by
 * {@code System.loadLibrary("nolk_audio")} from {@code java.library.path}.
 *
 * <p>PCM is signed 32-bit little-endian, interleaved by frame; signatures and matching assume
 * 44100 Hz. Refused calls throw {@link NolkAudioException} with the library's status.
 */
public final class NolkAudio {
    /** System property naming the shared object to load, e.g. /usr/lib/libnolk_audio.so.0. */
    public static final String LIBRARY_PROPERTY = "nolk.audio.library";

    static {
        String path = System.getProperty(LIBRARY_PROPERTY);
        if (path != null && !path.isEmpty()) {
            System.load(Path.of(path).toAbsolutePath().toString());
        } else {
            System.loadLibrary("nolk_audio");
        }
    }

    private NolkAudio() {}

    // The native methods: status[0] receives 0, -1 or -2; a failed call returns null.
    static native byte[] decodeWavNative(byte[] wav, int[] status);

    static native byte[] signaturePcmNative(byte[] pcm, int channels, int[] status);

    static native byte[] signatureWavNative(byte[] wav, int[] status);

    /** {signature stream, bins stream}. */
    static native byte[][] fineSignaturePcmNative(byte[] pcm, int channels, int[] status);

    static native byte[][] fineSignatureWavNative(byte[] wav, int[] status);

    static native long indexNewNative();

    static native void indexAddNative(long handle, byte[] pcm, int channels, int[] status);

    static native void indexAddSignatureNative(long handle, byte[] signature, int[] status);

    static native void indexAddFineSignatureNative(long handle, byte[] signature, byte[] bins, int[] status);

    static native byte[] matchNative(long handle, byte[] pcm, int channels, int[] status);

    static native void indexFreeNative(long handle);

    static native byte[] voicesPcmNative(long seed, int count, int[] status);

    // The engine (nolk_audio_engine.h): the verdict, queries identified at speeds, timelines,
    // the decoder's refusal texts. Handles are 0 when refused.
    static native double confidenceNative(long queryPeaks, long votes);

    static native double identifiedAtNative(long tries);

    static native boolean acceptedNative(long queryPeaks, long votes, long tries);

    static native boolean acceptedLocalNative(long queryPeaks, long votes, long runnerUp, long tries);

    static native long queryPcmNative(byte[] pcm, int channels, double speedTolerance, int[] status);

    static native long querySignatureNative(byte[] signature, int[] status);

    static native long queryFineSignatureNative(byte[] signature, byte[] bins, int[] status);

    static native void queryFreeNative(long query);

    static native byte[] identifyNative(long query, long handle, int[] status);

    /** The identify stream of a search; info, when not null, receives the five SearchInfo fields. */
    static native byte[] searchNative(long query, long handle, int flags, long[] info, int[] status);

    static native long searchFromNative();

    static native long timelineNewNative(long handle, int channels, long window, long hop, long minGap, int[] status);

    static native byte[] timelineFeedNative(long timeline, byte[] pcm, int[] status);

    static native byte[] timelineFinishNative(long timeline, int[] status);

    static native void timelineFreeNative(long timeline);

    static native String wavRefusalNative(byte[] wav);

    static byte[] checked(String operation, byte[] result, int[] status) {
        if (status[0] != 0) {
            throw new NolkAudioException(operation, status[0]);
        }
        return result;
    }

    static void checkChannels(int channels) {
        if (channels < 1 || channels > 65535) {
            throw new IllegalArgumentException("channels must be 1 to 65535, not " + channels);
        }
    }

    /** A refused WAV file's status, with the decoder's reason as the command-line tool words it. */
    private static byte[] checkedWav(String operation, byte[] wav, byte[] result, int[] status) {
        if (status[0] != 0) {
            throw new NolkAudioException(operation, status[0], wavRefusalNative(wav));
        }
        return result;
    }

    /**
     * Decodes a RIFF/WAVE file (PCM 8/16/24/32 bits, IEEE float 32/64 bits). A file that does not
     * parse throws {@link NolkAudioException} with status -2 and the decoder's
     * {@link NolkAudioException#reason() reason}.
     */
    public static DecodedAudio decodeWav(byte[] wav) {
        Objects.requireNonNull(wav, "wav");
        int[] status = new int[1];
        return Streams.decoded(checkedWav("decodeWav", wav, decodeWavNative(wav, status), status));
    }

    /** The signature of interleaved 32-bit little-endian PCM at 44100 Hz. */
    public static Signature signature(byte[] pcm, int channels) {
        Objects.requireNonNull(pcm, "pcm");
        checkChannels(channels);
        int[] status = new int[1];
        return Streams.signature(checked("signature", signaturePcmNative(pcm, channels, status), status));
    }

    /**
     * The signature of a 44100 Hz WAV file; a file that does not parse is refused as by
     * {@link #decodeWav}, one at another rate with status -2 and no reason.
     */
    public static Signature signatureOfWav(byte[] wav) {
        Objects.requireNonNull(wav, "wav");
        int[] status = new int[1];
        return Streams.signature(checkedWav("signatureOfWav", wav, signatureWavNative(wav, status), status));
    }

    /**
     * The fine signature of interleaved 32-bit little-endian PCM at 44100 Hz: its signature (the
     * bytes {@link #signature(byte[], int)} gives) and the bins of its peaks.
     */
    public static FineSignature fineSignature(byte[] pcm, int channels) {
        Objects.requireNonNull(pcm, "pcm");
        checkChannels(channels);
        int[] status = new int[1];
        return fine("fineSignature", fineSignaturePcmNative(pcm, channels, status), status);
    }

    /** The fine signature of interleaved samples at 44100 Hz. */
    public static FineSignature fineSignature(int[] samples, int channels) {
        return fineSignature(pcm(samples), channels);
    }

    /** The fine signature of decoded audio; audio not at 44100 Hz is refused. */
    public static FineSignature fineSignature(DecodedAudio audio) {
        checkRate(audio);
        return fineSignature(audio.samples(), audio.channels());
    }

    /** The fine signature of a 44100 Hz WAV file, refused as by {@link #signatureOfWav}. */
    public static FineSignature fineSignatureOfWav(byte[] wav) {
        Objects.requireNonNull(wav, "wav");
        int[] status = new int[1];
        byte[][] pair = fineSignatureWavNative(wav, status);
        if (status[0] != 0) {
            throw new NolkAudioException("fineSignatureOfWav", status[0], wavRefusalNative(wav));
        }
        return new FineSignature(pair[0], pair[1]);
    }

    private static FineSignature fine(String operation, byte[][] pair, int[] status) {
        if (status[0] != 0) {
            throw new NolkAudioException(operation, status[0]);
        }
        return new FineSignature(pair[0], pair[1]);
    }

    /**
     * The fewest references with bins at which an {@link Index} searches through its candidate
     * index; below it every search votes every reference ({@link SearchInfo#BY_SIZE}).
     */
    public static long searchFrom() {
        return searchFromNative();
    }

    /** The sample rate of all analysis; audio at another rate must be resampled first. */
    public static final int SAMPLE_RATE = 44100;

    /** Interleaved samples as PCM bytes (signed 32-bit little-endian), the input of the natives. */
    public static byte[] pcm(int[] samples) {
        Objects.requireNonNull(samples, "samples");
        ByteBuffer b = ByteBuffer.allocate(Math.multiplyExact(samples.length, 4)).order(ByteOrder.LITTLE_ENDIAN);
        b.asIntBuffer().put(samples);
        return b.array();
    }

    /** The signature of interleaved samples at 44100 Hz (for example {@link DecodedAudio#samples()}). */
    public static Signature signature(int[] samples, int channels) {
        return signature(pcm(samples), channels);
    }

    /** The signature of decoded audio; audio not at 44100 Hz is refused. */
    public static Signature signature(DecodedAudio audio) {
        checkRate(audio);
        return signature(audio.samples(), audio.channels());
    }

    static void checkRate(DecodedAudio audio) {
        Objects.requireNonNull(audio, "audio");
        if (audio.sampleRate() != SAMPLE_RATE) {
            throw new IllegalArgumentException("audio at " + audio.sampleRate() + " Hz: signatures and matching take "
                    + SAMPLE_RATE + " Hz audio, resample it first");
        }
    }

    /** {@code count} samples of the synthetic test signal of {@code seed}, as mono PCM bytes. */
    public static byte[] voicesPcm(long seed, int count) {
        if (count < 0 || count > Integer.MAX_VALUE / 4) {
            throw new IllegalArgumentException("count must be 0 to " + Integer.MAX_VALUE / 4 + ", not " + count);
        }
        int[] status = new int[1];
        return checked("voicesPcm", voicesPcmNative(seed, count, status), status);
    }
}
