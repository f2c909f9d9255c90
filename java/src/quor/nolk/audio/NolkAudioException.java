package quor.nolk.audio;

/** A call the native library refused: status -1 (bad argument) or -2 (input rejected). */
public final class NolkAudioException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    /** An argument failed the library's checks; nothing ran. */
    public static final int BAD_ARGUMENT = -1;
    /** The input was rejected: a WAV file that does not parse, audio not at 44100 Hz, ragged PCM. */
    public static final int FAILED = -2;

    private final int status;
    private final String reason;

    NolkAudioException(String operation, int status) {
        this(operation, status, null);
    }

    NolkAudioException(String operation, int status, String reason) {
        super(operation + " failed with status " + status
                + (status == BAD_ARGUMENT ? " (bad argument)" : status == FAILED ? " (input rejected)" : "")
                + (reason == null ? "" : ": " + reason));
        this.status = status;
        this.reason = reason;
    }

    /**
     * The decoder's reason for a refused WAV file, as the command-line tool words it (for
     * example "truncated: riff header"), or null.
     */
    public String reason() {
        return reason;
    }

    /** The library's status code, -1 or -2. */
    public int status() {
        return status;
    }
}
