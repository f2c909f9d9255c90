package quor.nolk.audio;

/**
 * A decoded WAV file: interleaved samples (integer PCM at the scale of its bit depth, float
 * brought to the full 32-bit scale) and the header fields the file declared.
 */
public record DecodedAudio(long sampleRate, int channels, int bitsPerSample, long frames, int[] samples) {}
